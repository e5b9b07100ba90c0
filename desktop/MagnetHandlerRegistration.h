#pragma once

#include <QString>

// Makes the program the user's handler of "magnet" links the freedesktop
// way: a desktop entry "velmo3.desktop" in the user's applications folder
// (XDG_DATA_HOME/applications) whose Exec runs the program with the link,
// and the default handler for x-scheme-handler/magnet in the user's
// XDG_CONFIG_HOME/mimeapps.list. The list is merged line by line: every other
// group, key and comment stays as it was. Both files are replaced
// atomically. Failures are only logged: the program runs without it.
class MagnetHandlerRegistration {
public:
    static const char* const DesktopFileName;

    // program: the absolute path of the executable.
    static bool registerProgram(const QString& program);

    // The desktop entry text for program; empty when the path cannot be
    // written into an Exec line (a control character in it).
    static QString desktopEntry(const QString& program);
    // mimeapps.list text with the magnet handler set, all else kept.
    static QString mergedMimeApps(const QString& existing);
    // program quoted as one Exec argument, then escaped as a desktop-entry string.
    static QString execArgument(const QString& program);
};
