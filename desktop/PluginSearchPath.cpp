#include "PluginSearchPath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString PluginSearchPath::executableDir() {
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

QString PluginSearchPath::pluginFolderFor(const QString& executableDir) {
#if defined(VELMO_BUILD_DESKTOP_DIR) && defined(VELMO_BUILD_PLUGIN_DIR)
    if (QFileInfo(executableDir).canonicalFilePath() ==
        QFileInfo(QStringLiteral(VELMO_BUILD_DESKTOP_DIR)).canonicalFilePath())
        return QStringLiteral(VELMO_BUILD_PLUGIN_DIR);
#endif
    return QDir::cleanPath(executableDir + QStringLiteral("/../lib/velmo3/plugins"));
}

void PluginSearchPath::setUp(const QString& executableDir) {
    QString path = pluginFolderFor(executableDir);
    const QByteArray existing = qgetenv("QTWEBKIT_PLUGIN_PATH");
    if (!existing.isEmpty())
        path += QLatin1Char(':') + QString::fromLocal8Bit(existing);
    qputenv("QTWEBKIT_PLUGIN_PATH", QFile::encodeName(path));
    QCoreApplication::addLibraryPath(QDir::cleanPath(executableDir + QStringLiteral("/../PlugIns")));
}
