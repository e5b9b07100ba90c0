/*
 * Builds the desktop entry text and the merged mimeapps.list text as plain string functions, and
 * registerProgram then writes both files. The entry is written first; then the existing list is
 * read in full, merged through setKey and written back. The merge works on lines. It finds a group
 * by its exact trimmed header and a key by the text before the first equals sign, so unrelated
 * lines pass through unchanged.
 */
#include "MagnetHandlerRegistration.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

const char* const MagnetHandlerRegistration::DesktopFileName = "velmo3.desktop";

namespace {

const QString MagnetType = QStringLiteral("x-scheme-handler/magnet");

// QSaveFile writes to a temporary file and renames it only on commit, so a failed write leaves the
// old file as it was.
bool writeAtomically(const QString& path, const QString& text) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(text.toUtf8());
    return file.commit();
}

bool isGroupHeader(const QString& line) {
    const QString trimmed = line.trimmed();
    return trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']'));
}

QString keyOf(const QString& line) {
    const int equals = line.indexOf(QLatin1Char('='));
    return equals < 0 ? QString() : line.left(equals).trimmed();
}

// Sets key in group to the value computed from the old one, keeping every
// other line; adds the group at the end when it is missing.
void setKey(QStringList& lines, const QString& group, const QString& key,
            QString (*valueFrom)(const QString& old)) {
    int groupStart = -1;
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i].trimmed() == QLatin1Char('[') + group + QLatin1Char(']')) {
            groupStart = i;
            break;
        }
    }
    if (groupStart < 0) {
        // A missing group is appended after one blank separator line, unless the text is empty or
        // already ends in a blank line.
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines.append(QString());
        lines.append(QLatin1Char('[') + group + QLatin1Char(']'));
        lines.append(key + QLatin1Char('=') + valueFrom(QString()));
        return;
    }
    // A new key goes after the group's last non-blank line, so blank lines before the next header
    // stay after it; in an empty group it goes right after the header.
    int lastKeyLine = groupStart;
    for (int i = groupStart + 1; i < lines.size() && !isGroupHeader(lines[i]); ++i) {
        // A line without an equals sign has an empty key, so it matches no real key.
        if (keyOf(lines[i]) == key) {
            // The old value is whatever follows the first equals sign, trimmed.
            const QString old = lines[i].mid(lines[i].indexOf(QLatin1Char('=')) + 1).trimmed();
            lines[i] = key + QLatin1Char('=') + valueFrom(old);
            return;
        }
        if (!lines[i].trimmed().isEmpty())
            lastKeyLine = i;
    }
    lines.insert(lastKeyLine + 1, key + QLatin1Char('=') + valueFrom(QString()));
}

QString ourHandlerOnly(const QString&) {
    return QString::fromLatin1(MagnetHandlerRegistration::DesktopFileName);
}

// Our entry first, the handlers already listed after it.
QString ourHandlerFirst(const QString& old) {
    // Example: the old value "a.desktop;velmo3.desktop;" gives "velmo3.desktop;a.desktop;". Our
    // entry appears once, at the front, empty parts are dropped, and a trailing semicolon is
    // added.
    const QString ours = QString::fromLatin1(MagnetHandlerRegistration::DesktopFileName);
    QStringList handlers;
    handlers << ours;
    for (const QString& handler : old.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (handler.trimmed() != ours)
            handlers << handler.trimmed();
    }
    return handlers.join(QLatin1Char(';')) + QLatin1Char(';');
}

} // namespace

QString MagnetHandlerRegistration::execArgument(const QString& program) {
    for (const QChar c : program) {
        // A control character makes the result empty, and desktopEntry then returns an empty
        // entry, which registerProgram reports as a failure.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QString();
    }
    // Quoting rules of the Exec key: reserved characters need the argument
    // in double quotes, inside which " ` $ \ take a backslash.
    static const QString reserved = QStringLiteral(" \t\"'\\><~|&;$*?#()`");
    bool needsQuotes = false;
    for (const QChar c : program)
        needsQuotes = needsQuotes || reserved.contains(c);
    QString argument;
    if (needsQuotes) {
        argument = QStringLiteral("\"");
        for (const QChar c : program) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                c == QLatin1Char('\\'))
                argument += QLatin1Char('\\');
            argument += c;
        }
        argument += QLatin1Char('"');
    } else {
        argument = program;
    }
    // A literal percent is written twice; then the string escape of the
    // file format doubles every backslash.
    argument.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // Example: /home/u/a$b holds the reserved $, so it is quoted as "/home/u/a\$b"; this step then
    // doubles that one backslash into two.
    argument.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return argument;
}

QString MagnetHandlerRegistration::desktopEntry(const QString& program) {
    const QString exec = execArgument(program);
    if (exec.isEmpty())
        return QString();
    // arg() fills every %1, so both Exec lines get the same argument; %u is no arg() placeholder
    // and is left for the desktop to replace with the link.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Version=1.0\n"
                          "Name=Velmo\n"
                          "Comment=Search, download and watch files of the Velmo network\n"
                          "Exec=%1 %u\n"
                          "Icon=velmo3\n"
                          "Terminal=false\n"
                          "Categories=Network;FileTransfer;P2P;\n"
                          "MimeType=x-scheme-handler/magnet;\n"
                          "Actions=show;\n"
                          "\n"
                          "[Desktop Action show]\n"
                          "Name=Show Velmo\n"
                          "Exec=%1 --show\n")
        .arg(exec);
}

QString MagnetHandlerRegistration::mergedMimeApps(const QString& existing) {
    QStringList lines = existing.split(QLatin1Char('\n'));
    // Text ending in a newline splits into a last empty line. Dropping it keeps the join below
    // from adding a blank line on each run: one line plus its newline comes back unchanged.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // The default becomes our entry alone, while the added associations keep the other handlers
    // after ours.
    setKey(lines, QStringLiteral("Default Applications"), MagnetType, ourHandlerOnly);
    setKey(lines, QStringLiteral("Added Associations"), MagnetType, ourHandlerFirst);
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

bool MagnetHandlerRegistration::registerProgram(const QString& program) {
    const QString entry = desktopEntry(program);
    const QString applications =
        QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (entry.isEmpty() || applications.isEmpty() || config.isEmpty()) {
        qWarning("Magnet links: cannot register %s", qPrintable(program));
        return false;
    }
    if (!QDir().mkpath(applications) ||
        !writeAtomically(applications + QLatin1Char('/') + QLatin1String(DesktopFileName), entry)) {
        qWarning("Magnet links: cannot write the desktop entry in %s", qPrintable(applications));
        return false;
    }
    const QString listPath = config + QStringLiteral("/mimeapps.list");
    QString existing;
    QFile list(listPath);
    if (list.exists()) {
        // A list that exists but cannot be read stops here: merging into empty text would write
        // back only the magnet keys and lose everything else.
        if (!list.open(QIODevice::ReadOnly)) {
            qWarning("Magnet links: cannot read %s", qPrintable(listPath));
            return false;
        }
        existing = QString::fromUtf8(list.readAll());
        list.close();
    }
    if (!QDir().mkpath(config) || !writeAtomically(listPath, mergedMimeApps(existing))) {
        qWarning("Magnet links: cannot write %s", qPrintable(listPath));
        return false;
    }
    return true;
}
