/*
 * Works out the plug-in folder from the executable's real location and puts it at the head of
 * QTWEBKIT_PLUGIN_PATH before the web view reads that variable.
 */
#include "PluginSearchPath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

QString PluginSearchPath::executableDir() {
    // The link's target is the executable file itself, even when the program was started through a
    // symbolic link.
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

QString PluginSearchPath::pluginFolderFor(const QString& executableDir) {
#if defined(VELMO_BUILD_DESKTOP_DIR) && defined(VELMO_BUILD_PLUGIN_DIR)
    if (QFileInfo(executableDir).canonicalFilePath() ==
        QFileInfo(QStringLiteral(VELMO_BUILD_DESKTOP_DIR)).canonicalFilePath())
        return QStringLiteral(VELMO_BUILD_PLUGIN_DIR); // empty: a build that runs without it
#endif
    // Example: /usr/bin gives /usr/lib/velmo3/plugins.
    return QDir::cleanPath(executableDir + QStringLiteral("/../lib/velmo3/plugins"));
}

void PluginSearchPath::setUp(const QString& executableDir) {
    QStringList folders;
    const QString ours = pluginFolderFor(executableDir);
    if (!ours.isEmpty())
        folders << ours;
    const QByteArray existing = qgetenv("QTWEBKIT_PLUGIN_PATH");
    if (!existing.isEmpty())
        folders << QString::fromLocal8Bit(existing);
    // Example: with /x already set, the variable becomes our folder, a colon, then /x; with
    // neither folder, the variable is left untouched.
    if (!folders.isEmpty())
        qputenv("QTWEBKIT_PLUGIN_PATH", QFile::encodeName(folders.join(QLatin1Char(':'))));
    QCoreApplication::addLibraryPath(QDir::cleanPath(executableDir + QStringLiteral("/../PlugIns")));
}
