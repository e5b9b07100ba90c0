// Link probing against a redirecting server on 127.0.0.1, and the link
// opener's choice of what to open.

#include "LinkOpener.h"
#include "UrlOpener.h"
#include "ad/DownloadRequest.h"
#include "ad/DownloadServiceImpl.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>

#include <gtest/gtest.h>

#include <memory>

#include "DesktopTestSupport.h"

namespace desktop_test {
namespace {

using Answer = RecordingHttpServer::Answer;

// A 302 to location that sets no cookies and is answered.
Answer redirect(const QByteArray& location) { return Answer{302, location, {}, false}; }

// ended is set by either signal, complete only by downloadComplete; url is read once the probe has
// ended.
struct Outcome {
    bool ended = false;
    bool complete = false;
    QString url;
};

// Runs one probe to its end.
Outcome probe(DownloadServiceImpl& service, const QString& url) {
    Outcome outcome;
    // A refused URL gives a null request, which leaves the outcome with ended false and an empty
    // url.
    std::unique_ptr<DownloadRequest> request(service.download(QUrl(url), 0));
    if (!request)
        return outcome;
    QObject::connect(request.get(), &DownloadRequest::downloadComplete,
                     [&] { outcome.ended = outcome.complete = true; });
    QObject::connect(request.get(), &DownloadRequest::downloadError,
                     [&] { outcome.ended = true; });
    // waitUntil's result is ignored here; a probe that never ends shows up as ended being false.
    waitUntil([&] { return outcome.ended; });
    outcome.url = request->url();
    return outcome;
}

class LinkProbe : public ::testing::Test {
protected:
    TempDir dir;
    RecordingHttpServer server;
    // Declared after dir, so the folder exists when the service is built and still exists when the
    // service's destructor writes its cookie file.
    DownloadServiceImpl service{QString::fromStdString(dir.path() + "cookies.ini")};
};

TEST_F(LinkProbe, ChainsEndAtTheirLastUrlWithHeadFirstThenGetPerRedirect) {
    server.route("/plain", Answer{});
    server.route("/click", redirect("/hop"));
    // This Location is an absolute URL while the others are relative, so both forms get followed.
    server.route("/hop", redirect(server.url("/final").toLatin1()));
    server.route("/final", Answer{});
    // /missing has no route, so the chain ends in a 404 and fails, and url() names /missing.
    server.route("/broken", redirect("/missing"));

    struct Case {
        const char* start;
        bool complete;
        const char* end;
        QStringList requests;
    } cases[] = {
        {"/plain", true, "/plain", {"HEAD /plain"}},
        {"/click", true, "/final", {"HEAD /click", "GET /hop", "GET /final"}},
        {"/broken", false, "/missing", {"HEAD /broken", "GET /missing"}},
    };
    // The request list is cleared for each case, so it holds only that chain's requests.
    for (const Case& c : cases) {
        server.requests.clear();
        const Outcome outcome = probe(service, server.url(c.start));
        EXPECT_TRUE(outcome.ended) << c.start;
        EXPECT_EQ(outcome.complete, c.complete) << c.start;
        EXPECT_EQ(outcome.url, server.url(c.end)) << c.start;
        EXPECT_EQ(server.requests, c.requests) << c.start;
    }
}

TEST_F(LinkProbe, CircularRedirectsStopAtTheHopLimit) {
    server.route("/loop", redirect("/loop"));
    const Outcome outcome = probe(service, server.url("/loop"));
    EXPECT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.url, server.url("/loop"));
    // One HEAD plus one GET for each followed redirect, which is 11 with the default maxRedirects
    // of 10.
    ASSERT_EQ(server.requests.size(), 1 + service.maxRedirects);
    EXPECT_EQ(server.requests.front(), QStringLiteral("HEAD /loop"));
    EXPECT_EQ(server.requests.back(), QStringLiteral("GET /loop"));
}

TEST_F(LinkProbe, SilentServerEndsTheProbeAtItsTimeOutWithTheUrlReached) {
    // Shortened so the test waits 300 ms rather than the default 10 s.
    service.timeoutMs = 300;
    server.route("/start", redirect("/hang"));
    server.route("/hang", Answer{200, {}, {}, true});
    const Outcome outcome = probe(service, server.url("/start"));
    EXPECT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.complete);
    // The url reported is the last one requested, /hang, not the start.
    EXPECT_EQ(outcome.url, server.url("/hang"));
}

TEST_F(LinkProbe, RedirectsAwayFromTheWebAreNotFollowed) {
    server.route("/to-file", redirect("file:///etc/passwd"));
    server.route("/to-script", redirect("javascript:alert(1)"));
    for (const char* start : {"/to-file", "/to-script"}) {
        const Outcome outcome = probe(service, server.url(start));
        EXPECT_TRUE(outcome.ended);
        // The non-web Location is never requested, so url() stays at the starting URL.
        EXPECT_EQ(outcome.url, server.url(start)) << start;
    }
}

TEST_F(LinkProbe, RefusesWhatIsNotAWebAddress) {
    // Empty, host-less, non-web and resource URLs must all be refused without a request object.
    for (const char* url : {"", "http://", "ftp://127.0.0.1/x", "file:///tmp", "javascript:1",
                            "qrc:/src/index.html"})
        EXPECT_EQ(service.download(QUrl(url), 0), nullptr) << url;
}

TEST_F(LinkProbe, CookiesSetAlongTheChainAreWrittenWhenTheServiceEnds) {
    const QString file = QString::fromStdString(dir.path() + "chain/cookies.ini");
    {
        DownloadServiceImpl chained(file);
        // Max-Age makes clicks persistent, while seen has no expiry and so is a session cookie
        // that is never written.
        server.route("/count", Answer{302, "/land", {"clicks=3; Max-Age=86400; Path=/"}, false});
        server.route("/land", Answer{200, {}, {"seen=yes; Path=/"}, false});
        // Leaving the block destroys the service, and with it the jar, which writes the file
        // before it is read below.
        EXPECT_TRUE(probe(chained, server.url("/count")).complete);
    }
    const std::string text = readFile(file.toStdString());
    EXPECT_NE(text.find("clicks=3"), std::string::npos) << text;
    EXPECT_EQ(text.find("seen=yes"), std::string::npos) << text; // a session cookie
}

class RecordingOpener : public UrlOpener {
public:
    // Records each URL instead of opening it and reports success.
    bool open(const QUrl& url) override {
        opened << url;
        return true;
    }
    QList<QUrl> opened;
};

TEST_F(LinkProbe, OpenerOpensWebLinksWhereTheyEndAndOnlyExistingFolders) {
    server.route("/ad", redirect("/shop"));
    server.route("/shop", Answer{});
    RecordingOpener opener;
    LinkOpener links(&service, &opener);

    // The web link is probed first and then opened where its chain ended, /shop.
    links.openLink(QUrl(server.url("/ad")));
    ASSERT_TRUE(waitUntil([&] { return opener.opened.size() == 1; }));
    EXPECT_EQ(opener.opened[0], QUrl(server.url("/shop")));

    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(dir.path()));
    writeFile(dir.path() + "file.txt", "x");
    // Of these five links, only the existing folder is opened. The file, the missing folder, the
    // javascript: link and the mailto: link add nothing to opened.
    links.openLink(folder);
    links.openLink(QUrl::fromLocalFile(QString::fromStdString(dir.path() + "file.txt")));
    links.openLink(QUrl::fromLocalFile(QString::fromStdString(dir.path() + "missing/")));
    links.openLink(QUrl(QStringLiteral("javascript:alert(1)")));
    links.openLink(QUrl(QStringLiteral("mailto:someone@example.org")));
    // Waiting for every probe to end ensures that a late opening would still be counted.
    EXPECT_TRUE(waitUntil([&] { return links.probesRunning() == 0; }));
    ASSERT_EQ(opener.opened.size(), 2);
    EXPECT_EQ(opener.opened[1], folder);
}

} // namespace
} // namespace desktop_test
