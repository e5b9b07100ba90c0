/*
 * Keeps the cookie jar in an INI file through QSettings: the constructor loads it and the
 * destructor saves it. Loading reads every key in the file and keeps only session cookies or
 * cookies that have not yet expired. Saving replaces the whole cookies group with the persistent
 * cookies that are still valid, keyed by their index in the jar.
 */
#include "CookieJarImpl.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QNetworkCookie>
#include <QSettings>

namespace {
const char* const Group = "cookies";
}

CookieJarImpl::CookieJarImpl(const QString& filePath, QObject* parent)
    : CookieJar(parent), file(filePath) {
    load();
}

CookieJarImpl::~CookieJarImpl() { save(); }

void CookieJarImpl::load() {
    if (!QFileInfo::exists(file))
        return;
    QSettings settings(file, QSettings::IniFormat);
    QList<QNetworkCookie> cookies;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QString& key : settings.allKeys()) {
        for (const QNetworkCookie& cookie :
             QNetworkCookie::parseCookies(settings.value(key).toByteArray())) {
            if (cookie.isSessionCookie() || cookie.expirationDate() > now)
                cookies.append(cookie);
        }
    }
    setAllCookies(cookies);
}

void CookieJarImpl::save() const {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSettings settings(file, QSettings::IniFormat);
    // Clearing the group first means cookies dropped from the jar since the last save do not stay
    // in the file.
    settings.remove(QLatin1String(Group));
    settings.beginGroup(QLatin1String(Group));
    const QList<QNetworkCookie> cookies = allCookies();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = cookies.size() - 1; i >= 0; --i) {
        const QNetworkCookie& cookie = cookies.at(i);
        // Session cookies and expired ones are never written, so the file holds only cookies that
        // outlive the process.
        if (cookie.isSessionCookie() || cookie.expirationDate() <= now)
            continue;
        settings.setValue(QString::number(i), cookie.toRawForm(QNetworkCookie::Full));
    }
    settings.endGroup();
    settings.sync();
}
