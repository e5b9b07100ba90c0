#pragma once

#include <QUrl>

// Hands a URL to the desktop: a web address to the default browser, a
// folder to the file manager.
class UrlOpener {
public:
    virtual ~UrlOpener();
    virtual bool open(const QUrl& url) = 0;
};

// The desktop's own opener: runs xdg-open, found on PATH, with the URL as its
// one argument (no shell in between), and does not wait for it.
class XdgUrlOpener : public UrlOpener {
public:
    bool open(const QUrl& url) override;
};
