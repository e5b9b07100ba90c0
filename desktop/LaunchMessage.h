#pragma once

#include <QString>
#include <QStringList>

// The text a later start hands to the running instance over the
// single-instance socket: its command-line arguments, each kept whole.
// A command-line argument never holds a NUL character, so NUL separates
// them; a text without one (an URL the system opens, a sender of a single
// argument) is one argument. The running instance reads the list back
// before it acts on any of it.
class LaunchMessage {
public:
    static QString fromArguments(const QStringList& arguments);
    // An empty text is a start without arguments: an empty list.
    static QStringList toArguments(const QString& message);
    // Whether the arguments bring a link for the page (a "magnet:" one); a
    // start without links asks for the window instead.
    static bool bringsLinks(const QStringList& arguments);
};
