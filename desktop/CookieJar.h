#pragma once

#include <QNetworkCookieJar>

// The cookie jar the link-opening service uses.
class CookieJar : public QNetworkCookieJar {
    Q_OBJECT
public:
    using QNetworkCookieJar::QNetworkCookieJar;
};
