// The persistent cookie jar: what is written at the end, what is read back.

#include "CookieJarImpl.h"
#include "ad/DownloadServiceImpl.h"

#include <QDateTime>
#include <QNetworkCookie>
#include <QSettings>

#include <gtest/gtest.h>

#include "DesktopTestSupport.h"
#include "support/ScopedEnv.h"

namespace desktop_test {
namespace {

// A daysToLive of 0 leaves the cookie without an expiry, which makes it a session cookie. Any
// other value makes it expire that many days from now, in UTC.
QNetworkCookie cookie(const char* name, const char* value, int daysToLive) {
    QNetworkCookie result(name, value);
    result.setDomain(QStringLiteral("127.0.0.1"));
    result.setPath(QStringLiteral("/"));
    if (daysToLive != 0)
        result.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(daysToLive));
    return result;
}

// Matches the domain and path given to every cookie above, so cookiesForUrl returns all of them.
const QUrl Site(QStringLiteral("http://127.0.0.1/"));

// The names are sorted so that comparisons do not depend on the order the jar returns.
QStringList namesIn(const QList<QNetworkCookie>& cookies) {
    QStringList names;
    for (const QNetworkCookie& c : cookies)
        names << QString::fromLatin1(c.name());
    names.sort();
    return names;
}

TEST(CookieJarImpl, KeepsPersistentCookiesAcrossRunsAndDropsSessionOnes) {
    TempDir dir;
    // The nested folders do not exist in the new temporary folder, so the jar has to create them
    // when it writes.
    const QString file = QString::fromStdString(dir.path() + "nested/.velmo3/cookies.ini");
    {
        // The inner block ends with the jar's destruction, and that is when the file is written.
        CookieJarImpl jar(file);
        for (const QNetworkCookie& c :
             {cookie("session", "s", 0), cookie("click", "1", 30), cookie("visitor", "v", 365)})
            ASSERT_TRUE(jar.insertCookie(c));
    }
    ASSERT_TRUE(fileExists(file.toStdString()));
    QSettings written(file, QSettings::IniFormat);
    written.beginGroup(QStringLiteral("cookies"));
    // Keys are the cookies' positions in the jar; the session cookie's is absent.
    EXPECT_EQ(written.childKeys(), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    written.endGroup();

    // A fresh jar reading the same file must see only the two persistent cookies.
    CookieJarImpl again(file);
    EXPECT_EQ(namesIn(again.cookiesForUrl(Site)),
              (QStringList{QStringLiteral("click"), QStringLiteral("visitor")}));
}

TEST(CookieJarImpl, CookiesDeletedOrExpiredDoNotComeBack) {
    TempDir dir;
    const QString file = QString::fromStdString(dir.path() + "cookies.ini");
    {
        // This test has three runs over one file: the first writes three cookies, the second
        // deletes one, and the third must read back the other two.
        CookieJarImpl jar(file);
        for (const QNetworkCookie& c : {cookie("a", "1", 30), cookie("b", "2", 30), cookie("c", "3", 30)})
            ASSERT_TRUE(jar.insertCookie(c));
    }
    {
        CookieJarImpl jar(file);
        ASSERT_EQ(jar.cookiesForUrl(Site).size(), 3);
        // The deletion is made in the second jar and must still hold once that jar is destroyed
        // and the file is read again.
        ASSERT_TRUE(jar.deleteCookie(cookie("a", "1", 30)));
    }
    {
        CookieJarImpl jar(file);
        EXPECT_EQ(namesIn(jar.cookiesForUrl(Site)),
                  (QStringList{QStringLiteral("b"), QStringLiteral("c")}));
    }
    // A cookie that expired while the program was not running is dropped.
    writeFile(file.toStdString(),
              "[cookies]\n"
              "0=\"@ByteArray(old=1; expires=Thu, 01-Jan-2015 00:00:00 GMT; domain=127.0.0.1; path=/)\"\n"
              "1=\"@ByteArray(new=1; expires=Fri, 01-Jan-2100 00:00:00 GMT; domain=127.0.0.1; path=/)\"\n");
    { CookieJarImpl jar(file); }
    // The jar built and destroyed just above read this file and wrote it back. The expired "old"
    // entry must be gone, while "new" remains.
    const std::string text = readFile(file.toStdString());
    EXPECT_EQ(text.find("old=1"), std::string::npos) << text;
    EXPECT_NE(text.find("new=1"), std::string::npos) << text;
}

// Both a missing file and an unreadable one must give an empty jar rather than an error.
TEST(CookieJarImpl, UnreadableOrMissingFileGivesAnEmptyJar) {
    TempDir dir;
    CookieJarImpl missing(QString::fromStdString(dir.path() + "missing.ini"));
    EXPECT_TRUE(missing.cookiesForUrl(Site).isEmpty());
    // The explicit length keeps the embedded NUL bytes, which the const char* constructor would
    // stop at.
    writeFile(dir.path() + "garbage.ini", std::string("\x00\xff[[[=\n==\n", 10));
    CookieJarImpl garbage(QString::fromStdString(dir.path() + "garbage.ini"));
    EXPECT_TRUE(garbage.cookiesForUrl(Site).isEmpty());
}

TEST(CookieJarImpl, DefaultFileIsInTheHomeFolder) {
    {
        // ScopedEnv sets HOME only for this block; the expected value shows the path is joined by
        // plain concatenation.
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(DownloadServiceImpl::defaultCookieFile(),
                  QStringLiteral("/home/someone/.velmo3/cookies.ini"));
    }
    // With HOME unset, the empty prefix leaves a path that starts at the root folder.
    ScopedEnv noHome("HOME", nullptr);
    EXPECT_EQ(DownloadServiceImpl::defaultCookieFile(), QStringLiteral("/.velmo3/cookies.ini"));
}

} // namespace
} // namespace desktop_test
