/*
 * Joins a start's arguments with NUL, splits them back, and looks for magnet links among them.
 */
#include "LaunchMessage.h"

namespace {

const QChar Separator(QChar::Null);

} // namespace

QString LaunchMessage::fromArguments(const QStringList& arguments) {
    return arguments.join(Separator);
}

QStringList LaunchMessage::toArguments(const QString& message) {
    // Splitting an empty text would give one empty argument, not an empty list.
    if (message.isEmpty())
        return {};
    return message.split(Separator);
}

bool LaunchMessage::bringsLinks(const QStringList& arguments) {
    for (const QString& argument : arguments)
        if (argument.startsWith(QLatin1String("magnet:")))
            return true;
    return false;
}
