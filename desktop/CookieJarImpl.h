#pragma once

#include "CookieJar.h"

#include <QString>

// Keeps the jar's persistent cookies in an INI file: read once when made,
// written once when deleted (at the end of the program). The group "cookies"
// is cleared before writing, so a cookie removed or expired during the run
// does not come back; session cookies and expired ones are not written.
class CookieJarImpl : public CookieJar {
    Q_OBJECT
public:
    explicit CookieJarImpl(const QString& filePath, QObject* parent = nullptr);
    ~CookieJarImpl() override;

    void save() const;
    const QString& path() const { return file; }

private:
    void load();

    QString file;
};
