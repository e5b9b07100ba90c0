#pragma once

#include <QString>

// Where the web view looks for browser plug-ins (VelmoPlugin among them).
// QtWebKit reads QTWEBKIT_PLUGIN_PATH once, when the first page asks for a
// plug-in, so this runs before the application object exists.
class PluginSearchPath {
public:
    // The plug-in folder for an executable in executableDir: the build
    // tree's plug-in folder for the program in the build tree, else the
    // installed folder beside the program (../lib/velmo3/plugins).
    static QString pluginFolderFor(const QString& executableDir);

    // Puts that folder in front of QTWEBKIT_PLUGIN_PATH and adds the
    // program's "../PlugIns" folder to Qt's library paths.
    static void setUp(const QString& executableDir);

    // The folder of the running executable, from /proc/self/exe.
    static QString executableDir();
};
