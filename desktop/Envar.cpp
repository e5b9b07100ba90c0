/*
 * Reads one environment variable, its name decoded from the local 8-bit encoding.
 */
#include "Envar.h"

#include <QProcessEnvironment>

QString Envar::get(const char* name) {
    return QProcessEnvironment::systemEnvironment().value(QString::fromLocal8Bit(name));
}
