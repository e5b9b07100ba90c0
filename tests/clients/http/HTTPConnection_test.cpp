/*
 * Drives a running engine's local API end to end and compares whole answers, not single fields. It
 * checks the exact header block each answer carries, the token guard on every path and path lookup
 * after dropping empty segments. It also covers how requests on one connection are framed, kept or
 * closed, the /exit path, the idle time-outs, that the token never shows up in output, and the
 * magnet parameter check. Helpers build the expected header lines in the engine's order and read
 * XML bodies back into name/text pairs.
 */
#include "clients/http/HTTPConnection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "File.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "clients/http/HTTPTestSupport.h"

namespace http_test {
namespace {

// Fixed lines that end every expected header block after the Connection line, whatever the status
// or content.
const char* const DLNA_LINES[] = {
    "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*",
    "transferMode.dlna.org: Streaming",
    "contentFeatures.dlna.org: "
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000",
};

// Builds the header lines an answer must have, in order: status, the open CORS line, Content-Type
// only when one is given, Accept-Ranges, Content-Length, the Connection choice, then the fixed
// DLNA lines. For example, "404 Not Found" with no type, length 0 and keepAlive true gives eight
// lines, one of them "Connection: Keep-Alive".
std::vector<std::string> expectedHeader(const std::string& status, const std::string& contentType,
                                        size_t contentLength, bool keepAlive) {
    std::vector<std::string> lines = {"HTTP/1.1 " + status, "Access-Control-Allow-Origin: *"};
    // An empty contentType stands for an answer without a body, and such answers carry no
    // Content-Type line at all.
    if (!contentType.empty())
        lines.push_back("Content-Type: " + contentType);
    lines.push_back("Accept-Ranges: bytes");
    lines.push_back("Content-Length: " + std::to_string(contentLength));
    lines.push_back(keepAlive ? "Connection: Keep-Alive" : "Connection: Close");
    for (const char* line : DLNA_LINES)
        lines.push_back(line);
    return lines;
}

// Puts the status line in front of the parsed header lines, so the whole head compares against
// expectedHeader in one step.
std::vector<std::string> headerOf(const Answer& answer) {
    std::vector<std::string> lines = {answer.statusLine};
    lines.insert(lines.end(), answer.headerLines.begin(), answer.headerLines.end());
    return lines;
}

// The body the engine sends for an XML answer is the UTF-8 declaration followed by one element;
// with empty text this is the body of an empty list.
std::string xmlAnswerBody(const std::string& root, const std::string& text = "") {
    SimpleXML xml;
    xml.addTag(root, text);
    return SimpleXML::utf8Header + xml.toXML();
}

// The document's root element name and its children as name/text pairs.
std::vector<std::pair<std::string, std::string>> childrenOf(const std::string& body,
                                                            std::string& root) {
    std::vector<std::pair<std::string, std::string>> children;
    SimpleXML xml;
    xml.fromXML(body);
    root = xml.getChildName();
    xml.stepIn();
    while (xml.nextChild())
        children.emplace_back(xml.getChildName(), xml.getChildData());
    return children;
}

using HTTPAnswerTest = HTTPEngineTest;

TEST_F(HTTPAnswerTest, XMLAnswerBytesAreHeaderLinesInOrderThenBody) {
    Answer answer = get(withToken("/version"));
    const std::string body = xmlAnswerBody("Version", "dev");
    EXPECT_EQ(headerOf(answer), expectedHeader("200 OK", "application/xml", body.size(), true));
    EXPECT_EQ(answer.body, body);
    // Rebuilds the raw bytes from the expected lines, so an extra, missing or reordered header
    // line, or a line end other than CRLF, fails the comparison with answer.raw.
    std::string expectedRaw;
    for (const std::string& line : expectedHeader("200 OK", "application/xml", body.size(), true))
        expectedRaw += line + "\r\n";
    EXPECT_EQ(answer.raw, expectedRaw + "\r\n" + body);
}

TEST_F(HTTPAnswerTest, AnswerWithoutContentHasNoContentType) {
    // An unknown path gets 404 with an empty body, so Content-Length is 0 and no Content-Type is
    // sent, yet the connection stays open.
    Answer answer = get(withToken("/no/such/path"));
    EXPECT_EQ(headerOf(answer), expectedHeader("404 Not Found", "", 0, true));
    EXPECT_EQ(answer.body, "");
}

TEST_F(HTTPAnswerTest, StatusReportsAnEngineWithoutHub) {
    Answer answer = get(withToken("/status"));
    ASSERT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    std::string root;
    auto children = childrenOf(answer.body, root);
    EXPECT_EQ(root, "Status");
    // Nine children come in a fixed order: eight whose values are known for an engine without a
    // hub, then Uptime, which changes with time and is checked only for its form.
    ASSERT_EQ(children.size(), 9u);
    const std::vector<std::pair<std::string, std::string>> fixed = {
        {"HubConnection", "disconnected"},
        {"HubMode", "undefined"},
        {"Nick", ""},
        {"ShareSize", "0"},
        {"Uploads", "enabled"},
        {"DownloadDir", file("incoming/")},
        {"DownloadSpeed", "0"},
        {"UploadSpeed", "0"},
    };
    for (size_t i = 0; i < fixed.size(); ++i)
        EXPECT_EQ(children[i], fixed[i]) << i;
    EXPECT_EQ(children[8].first, "Uptime");
    EXPECT_TRUE(engine_test::isDecimalWithoutLeadingZero(children[8].second)) << children[8].second;
}

TEST_F(HTTPAnswerTest, ListsOfAnEmptyEngineAreEmpty) {
    // Each list path and its /list alias answer with the same empty root element, because the
    // engine holds no transfers.
    const std::pair<const char*, const char*> lists[] = {
        {"/downloads", "Downloads"},
        {"/downloads/list", "Downloads"},
        {"/downloads/completed", "Downloads"},
        {"/downloads/completed/list", "Downloads"},
        {"/uploads", "Uploads"},
        {"/uploads/list", "Uploads"},
    };
    for (const auto& list : lists) {
        Answer answer = get(withToken(list.first));
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK") << list.first;
        EXPECT_EQ(answer.body, xmlAnswerBody(list.second)) << list.first;
    }
}

// ------------------------------------------------------------ token guard

using HTTPTokenTest = HTTPEngineTest;

TEST_F(HTTPTokenTest, MissingOrWrongTokenIsForbiddenOnEveryPath) {
    // Near-misses of the token: empty, a digit added at either end, the last digit removed, a
    // differently cased key, a trailing encoded zero byte, an encoded '=' and a wrong key. All
    // must be refused, so only the whole value of the exact key passes.
    const std::string wrongTokens[] = {
        "",
        "auth_token=",
        "auth_token=" + token + "0",
        "auth_token=" + token.substr(0, token.size() - 1),
        "auth_token=1" + token,
        "Auth_token=" + token,
        "auth_token=" + token + "%00",
        "auth_token%3D" + token,
        "x=" + token,
    };
    // The paths include /exit, unknown paths and /crossdomain.xml with a trailing slash, so the
    // guard must act before any path is looked up.
    const char* paths[] = {"/",
                           "/status",
                           "//status/",
                           "/version",
                           "/downloads",
                           "/uploads/list",
                           "/exit",
                           "/no/such/path",
                           "/crossdomain.xml/",
                           "/crossdomain.xml"};
    // Every query is tried on every path, which gives nine times ten targets minus the one open
    // target: 89 requests in all.
    for (const std::string& query : wrongTokens) {
        for (const char* path : paths) {
            // "/crossdomain.xml" without any query is the one open target.
            if (query.empty() && std::string(path) == "/crossdomain.xml")
                continue;
            const std::string target = std::string(path) + (query.empty() ? "" : "?" + query);
            Answer answer = get(target);
            // A refusal has no body and keeps the connection alive.
            EXPECT_EQ(headerOf(answer), expectedHeader("403 Forbidden", "", 0, true)) << target;
        }
    }
    // Nothing above stopped the engine, "/exit" included.
    EXPECT_TRUE(runner->get().started());
    EXPECT_EQ(get(withToken("/version")).statusLine, "HTTP/1.1 200 OK");
}

TEST_F(HTTPTokenTest, WithTheTokenPathsAreLookedUpAfterDroppingEmptySegments) {
    // Empty segments are dropped before lookup, so //status/ means /status and // means /.
    // Matching is case-sensitive and needs the whole path, so /Status and /exit/now are unknown.
    const std::pair<std::string, std::string> table[] = {
        {"/no/such/path", "404 Not Found"},
        {"/Status", "404 Not Found"},
        {"/exit/now", "404 Not Found"},
        {"/status", "200 OK"},
        {"//status/", "200 OK"},
        {"/", "200 OK"},
        {"//", "200 OK"},
        {"/downloads//completed/", "200 OK"},
    };
    for (const auto& c : table)
        EXPECT_EQ(get(withToken(c.first)).statusLine, "HTTP/1.1 " + c.second) << c.first;
    // A decoded zero byte does not shorten the key onto a known path.
    EXPECT_EQ(get(withToken("/status%00x")).statusLine, "HTTP/1.1 404 Not Found");
    // A request line without a version is refused even with the token.
    Answer noVersion = fetch("GET " + withToken("/status") + "\r\n\r\n");
    // The request line without a version is answered 400, but unlike an oversized head it leaves
    // the connection kept.
    EXPECT_EQ(headerOf(noVersion), expectedHeader("400 Bad Request", "", 0, true));
    EXPECT_TRUE(runner->get().started());
}

TEST_F(HTTPTokenTest, CrossdomainIsServedWithoutTokenOnlyForTheBareTarget) {
    // Before the policy file exists the bare target gets 404, not 403: the token check is waived
    // for it even when there is nothing to serve.
    EXPECT_EQ(get("/crossdomain.xml").statusLine, "HTTP/1.1 404 Not Found");

    const std::string policy = "<?xml version=\"1.0\"?>\n<cross-domain-policy/>\n";
    {
        // The file is written into the config directory, which is where the engine looks for the
        // policy.
        File out(configPath() + "crossdomain.xml", File::WRITE, File::CREATE | File::TRUNCATE);
        out.write(policy);
    }
    Answer open = get("/crossdomain.xml");
    // The policy is served as text/xml, unlike the API's application/xml answers.
    EXPECT_EQ(headerOf(open), expectedHeader("200 OK", "text/xml", policy.size(), true));
    EXPECT_EQ(open.body, policy);
    // Any query at all makes the target need the token again.
    EXPECT_EQ(get("/crossdomain.xml?x=1").statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(get(withToken("/crossdomain.xml")).body, policy);
}

// ------------------------------------------------------- one connection

using HTTPConnectionTest = HTTPEngineTest;

TEST_F(HTTPConnectionTest, RequestsOnOneConnectionAreAnsweredInOrder) {
    RawClient connection(port);
    ASSERT_TRUE(connection.isConnected());
    Answer answer;
    // One after the other.
    ASSERT_TRUE(connection.send(getRequest(withToken("/version"))));
    ASSERT_TRUE(connection.readAnswer(answer));
    EXPECT_EQ(answer.body, xmlAnswerBody("Version", "dev"));
    ASSERT_TRUE(connection.send(getRequest(withToken("/nothing"))));
    ASSERT_TRUE(connection.readAnswer(answer));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 404 Not Found");

    // Pipelined in one write, with a refused and a malformed one among them.
    ASSERT_TRUE(connection.send(getRequest(withToken("/uploads")) + getRequest("/version") +
                                "GET /version\r\n\r\n" + getRequest(withToken("/version"))));
    // Answers come back in request order, one for each request, and each keeps the connection, the
    // 403 and the 400 included.
    const std::pair<std::string, std::string> expected[] = {
        {"HTTP/1.1 200 OK", xmlAnswerBody("Uploads")},
        {"HTTP/1.1 403 Forbidden", ""},
        {"HTTP/1.1 400 Bad Request", ""},
        {"HTTP/1.1 200 OK", xmlAnswerBody("Version", "dev")},
    };
    for (const auto& e : expected) {
        ASSERT_TRUE(connection.readAnswer(answer));
        EXPECT_EQ(answer.statusLine, e.first);
        EXPECT_EQ(answer.body, e.second);
        EXPECT_EQ(answer.header("Connection"), "Keep-Alive");
    }
}

TEST_F(HTTPConnectionTest, RequestArrivingByteByByteIsAnswered) {
    RawClient connection(port);
    const std::string request = getRequest(withToken("/version"));
    // Each write carries one byte, so the request may reach the engine in many pieces that the
    // parser must join.
    for (char c : request)
        ASSERT_TRUE(connection.send(std::string(1, c)));
    Answer answer;
    ASSERT_TRUE(connection.readAnswer(answer));
    EXPECT_EQ(answer.body, xmlAnswerBody("Version", "dev"));
}

TEST_F(HTTPConnectionTest, BareLineFeedsAreLineEnds) {
    // Lines here end with LF alone, and the request is still parsed.
    Answer answer = fetch("GET " + withToken("/version") + " HTTP/1.1\nHost: h\n\n");
    EXPECT_EQ(answer.body, xmlAnswerBody("Version", "dev"));
}

TEST_F(HTTPConnectionTest, OversizedHeaderBlockGets400AndClose) {
    // A block just within the cap is served.
    const std::string requestLine = "GET " + withToken("/version") + " HTTP/1.1\r\n";
    // The padding fills the block to exactly MAX_HEADER_BLOCK bytes; the 7 bytes are "X: " plus
    // the CRLF ending the header line and the CRLF ending the block. For example, with a cap of
    // 100 and a 40-byte request line the padding is 53.
    const size_t padding = HTTPParser::MAX_HEADER_BLOCK - requestLine.size() - 7;
    Answer fits = fetch(requestLine + "X: " + std::string(padding, 'a') + "\r\n\r\n");
    EXPECT_EQ(fits.statusLine, "HTTP/1.1 200 OK");

    // Three ways past the cap: one byte over, a single unending line three times the cap long, and
    // many short lines adding up to twice the cap.
    struct {
        const char* name;
        std::string request;
    } const tooLong[] = {
        {"one byte over", requestLine + "X: " + std::string(padding + 1, 'a') + "\r\n\r\n"},
        {"never ending line", std::string(3 * HTTPParser::MAX_HEADER_BLOCK, 'a')},
        {"many header lines", requestLine +
                                  [] {
                                      std::string lines;
                                      while (lines.size() < 2 * HTTPParser::MAX_HEADER_BLOCK)
                                          lines += "X-Header: value\r\n";
                                      return lines;
                                  }()},
    };
    for (const auto& c : tooLong) {
        RawClient connection(port);
        // The engine may close before it has read all of it.
        connection.send(c.request + getRequest(withToken("/version")));
        Answer answer;
        ASSERT_TRUE(connection.readAnswer(answer)) << c.name;
        EXPECT_EQ(headerOf(answer), expectedHeader("400 Bad Request", "", 0, false)) << c.name;
        // The 400 closes the connection, and the valid request sent behind the oversized head
        // never gets an answer.
        EXPECT_TRUE(connection.closedByPeer()) << c.name;
        EXPECT_EQ(connection.unread(), "") << c.name;
    }
    EXPECT_TRUE(runner->get().started());
}

TEST_F(HTTPConnectionTest, ALastRequestIsAnsweredWithCloseAndNothingAfterItIsRead) {
    const std::string version = withToken("/version");
    struct Case {
        const char* name;
        std::string last;
    } const cases[] = {
        {"HTTP/1.0", "GET " + version + " HTTP/1.0\r\n\r\n"},
        {"Connection: close", "GET " + version + " HTTP/1.1\r\nConnection: close\r\n\r\n"},
        {"close among other options",
         "GET " + version + " HTTP/1.1\r\nconnection: TE, Close\r\n\r\n"},
    };
    // Each case is a last request: HTTP/1.0 without keep-alive, or a Connection header naming
    // close in any letter case, even among other comma-separated options.
    for (const Case& c : cases) {
        RawClient connection(port);
        // A request after the last one would be answered 200 if it were read.
        ASSERT_TRUE(connection.send(c.last + getRequest(version)));
        Answer answer;
        ASSERT_TRUE(connection.readAnswer(answer)) << c.name;
        // Content-Length is taken from the body that was read, because only the form of the head
        // is checked here.
        EXPECT_EQ(headerOf(answer),
                  expectedHeader("200 OK", "application/xml", answer.body.size(), false))
            << c.name;
        EXPECT_TRUE(connection.closedByPeer()) << c.name;
        EXPECT_EQ(connection.unread(), "") << c.name;
    }
    // HTTP/1.0 that asks to keep the connection keeps it.
    RawClient kept(port);
    // HTTP/1.0 with Connection: keep-alive keeps the connection, so the pipelined second request
    // is answered as well.
    ASSERT_TRUE(kept.send("GET " + version + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" +
                          getRequest(version)));
    for (int i = 0; i < 2; ++i) {
        Answer answer;
        ASSERT_TRUE(kept.readAnswer(answer)) << i;
        EXPECT_EQ(answer.header("Connection"), "Keep-Alive") << i;
        EXPECT_EQ(answer.body, xmlAnswerBody("Version", "dev")) << i;
    }
}

TEST_F(HTTPConnectionTest, ARequestBodyIsSkippedAndNeverReadAsARequest) {
    // The body is a whole request of its own: read as one it would be
    // answered, and would stop the engine.
    const std::string body = getRequest(withToken("/exit"));
    RawClient connection(port);
    // Content-Length announces the whole body but only its first 10 bytes come now, so the engine
    // must keep counting skipped bytes across reads.
    ASSERT_TRUE(connection.send("POST " + withToken("/version") +
                                " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body.substr(0, 10)));
    // The rest of the body arrives later, with the next request behind it.
    ASSERT_TRUE(connection.send(body.substr(10) + getRequest(withToken("/nothing"))));
    Answer answer;
    ASSERT_TRUE(connection.readAnswer(answer));
    EXPECT_EQ(answer.body, xmlAnswerBody("Version", "dev"));
    // The next answer is for /nothing, which shows that the split body was skipped and not parsed
    // as an /exit request.
    ASSERT_TRUE(connection.readAnswer(answer));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(answer.header("Connection"), "Keep-Alive");
    EXPECT_TRUE(runner->get().started());
}

TEST_F(HTTPConnectionTest, ARequestWhoseEndCannotBeToldGets400AndClose) {
    const std::string head = "POST " + withToken("/version") + " HTTP/1.1\r\n";
    const std::string tooLong = std::to_string(HTTPParser::MAX_BODY + 1);
    // Framings whose body length cannot be told: trailing text, a negative value, a value beyond
    // 64 bits, two different lengths, and chunked encoding; a length one past MAX_BODY is added
    // below.
    const char* const framings[] = {"Content-Length: 12abc", "Content-Length: -1",
                                    "Content-Length: 99999999999999999999",
                                    "Content-Length: 1\r\nContent-Length: 2",
                                    "Transfer-Encoding: chunked"};
    std::vector<std::string> requests(std::begin(framings), std::end(framings));
    requests.push_back("Content-Length: " + tooLong);
    for (const std::string& framing : requests) {
        RawClient connection(port);
        // The valid request after the head must stay unanswered, because the engine cannot know
        // where the body ends.
        connection.send(head + framing + "\r\n\r\n" + getRequest(withToken("/version")));
        Answer answer;
        ASSERT_TRUE(connection.readAnswer(answer)) << framing;
        EXPECT_EQ(headerOf(answer), expectedHeader("400 Bad Request", "", 0, false)) << framing;
        EXPECT_TRUE(connection.closedByPeer()) << framing;
        EXPECT_EQ(connection.unread(), "") << framing;
    }
}

// --------------------------------------------------------------- "/exit"

using HTTPExitTest = HTTPEngineTest;

TEST_F(HTTPExitTest, ExitAnswersClosesAndEndsTheLoop) {
    RawClient connection(port);
    // Pipelined after the exit: dropped, never answered.
    ASSERT_TRUE(
        connection.send(getRequest(withToken("/exit")) + getRequest(withToken("/version"))));
    Answer answer;
    ASSERT_TRUE(connection.readAnswer(answer));
    // The exit answer has no body and no Content-Type, and it says Close.
    EXPECT_EQ(headerOf(answer), expectedHeader("200 OK", "", 0, false));
    EXPECT_TRUE(connection.closedByPeer());
    EXPECT_EQ(connection.unread(), "");
    // The loop's end shows as exec returning 0 and the engine no longer counting as started.
    EXPECT_EQ(runner->waitExecReturned(), 0);
    EXPECT_FALSE(runner->get().started());

    // The engine runs again on the same port and token, and the closed
    // exit connection does not stop the new run.
    runner->startExec();
    ASSERT_TRUE(runner->waitRunning().running);
    EXPECT_EQ(get(withToken("/version")).statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(runner->get().started());
}

TEST_F(HTTPExitTest, ExitAfterOtherRequestsOnTheSameConnection) {
    RawClient connection(port);
    // The tokenless /exit in the middle is refused with 403 and does not stop anything; only the
    // third request, which has the token, ends the loop, and its answer carries Close.
    ASSERT_TRUE(connection.send(getRequest(withToken("/version")) + getRequest("/exit") +
                                getRequest(withToken("/exit"))));
    Answer answer;
    ASSERT_TRUE(connection.readAnswer(answer));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    ASSERT_TRUE(connection.readAnswer(answer));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 403 Forbidden");
    ASSERT_TRUE(connection.readAnswer(answer));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.header("Connection"), "Close");
    EXPECT_TRUE(connection.closedByPeer());
    EXPECT_EQ(runner->waitExecReturned(), 0);
}

TEST_F(HTTPExitTest, PeerGoneBeforeTheExitAnswerStillEndsTheLoop) {
    {
        // The client closes as soon as the request is sent, without reading; the engine must still
        // end its loop even though its answer has nowhere to go.
        RawClient connection(port);
        ASSERT_TRUE(connection.send(getRequest(withToken("/exit"))));
    }
    EXPECT_EQ(runner->waitExecReturned(), 0);
}

// ------------------------------------------------------------ idle time-out

class HTTPIdleTest : public HTTPEngineTest {
protected:
    // Both time-outs are made short so that the closes below happen within the test's wait.
    void SetUp() override {
        HTTPEngineTest::SetUp();
        client()->setIdleTimeout(100);
        client()->setRequestTimeout(100);
    }
};

TEST_F(HTTPIdleTest, IdleConnectionsAreClosed) {
    {
        // A connection that sends nothing is closed with nothing written to it.
        RawClient silent(port);
        EXPECT_TRUE(silent.closedByPeer());
        EXPECT_EQ(silent.unread(), "");
    }
    {
        // A served connection is kept alive at first, then closed once it stays idle.
        RawClient kept(port);
        ASSERT_TRUE(kept.send(getRequest(withToken("/version"))));
        Answer answer;
        ASSERT_TRUE(kept.readAnswer(answer));
        EXPECT_EQ(answer.header("Connection"), "Keep-Alive");
        EXPECT_TRUE(kept.closedByPeer());
    }
    {
        // A request that never ends is not waited for.
        RawClient partial(port);
        ASSERT_TRUE(partial.send("GET " + withToken("/version") + " HTTP/1.1\r\nHost: h\r\n"));
        EXPECT_TRUE(partial.closedByPeer());
        EXPECT_EQ(partial.unread(), "");
    }
    EXPECT_TRUE(runner->get().started());
}

// ------------------------------------------------------------ the token

TEST_F(HTTPTokenTest, TokenAppearsInNoOutput) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Answers from every connection are collected to check that the token is not echoed back
    // either.
    std::string answers;
    // Each request reaches a different kind of answer or refusal: success, 404, a wrong token, a
    // bad request line, an oversized head and exit. Any output along those paths is therefore
    // captured.
    const std::string requests[] = {
        getRequest(withToken("/status")),
        getRequest(withToken("/no/such")),
        getRequest("/status?auth_token=" + token + "1"),
        "GET " + withToken("/status") + "\r\n\r\n",
        "GET " + withToken("/x") + " HTTP/1.1\r\n" +
            std::string(2 * HTTPParser::MAX_HEADER_BLOCK, 'a'),
        getRequest(withToken("/exit")),
    };
    for (const std::string& request : requests) {
        RawClient connection(port);
        connection.send(request);
        Answer answer;
        // Some requests may get no readable answer, so only the answers that were read are kept.
        if (connection.readAnswer(answer))
            answers += answer.raw;
    }
    EXPECT_EQ(runner->waitExecReturned(), 0);
    // The runner is destroyed before the captures are read, so output written while the engine is
    // torn down is checked too.
    runner.reset();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find(token), std::string::npos) << out;
    EXPECT_EQ(err.find(token), std::string::npos) << err;
    EXPECT_EQ(answers.find(token), std::string::npos);
    // At least one 200 must be among the answers, so the check cannot pass on empty output.
    EXPECT_NE(answers.find("HTTP/1.1 200 OK"), std::string::npos);
}

// ------------------------------------------------------------ magnet check

TEST(HTTPMagnetParamsTest, AcceptsOnlyUsableParameters) {
    // The hash text is 39 characters long; with the 15-character prefix the xt value is 54, and
    // the 53 and 55 cases bracket that length.
    const std::string base32 = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
    const std::string xt = "urn:tree:tiger:" + base32;
    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        bool valid;
    };
    // xt must be exactly the lowercase prefix followed by the hash; dn must be present and
    // non-empty; xl must be plain decimal text within 64 bits, and 0 is accepted.
    const Case cases[] = {
        {"complete", {{"xt", xt}, {"dn", "a.avi"}, {"xl", "1000"}}, true},
        {"size 0 passes here", {{"xt", xt}, {"dn", "a.avi"}, {"xl", "0"}}, true},
        {"53 characters", {{"xt", xt.substr(1)}, {"dn", "a"}, {"xl", "1"}}, false},
        {"55 characters", {{"xt", xt + "A"}, {"dn", "a"}, {"xl", "1"}}, false},
        {"prefix in other case",
         {{"xt", "URN:TREE:TIGER:" + base32}, {"dn", "a"}, {"xl", "1"}},
         false},
        {"no xt", {{"dn", "a"}, {"xl", "1"}}, false},
        {"no dn", {{"xt", xt}, {"xl", "1"}}, false},
        {"empty dn", {{"xt", xt}, {"dn", ""}, {"xl", "1"}}, false},
        {"no xl", {{"xt", xt}, {"dn", "a"}}, false},
        {"negative xl", {{"xt", xt}, {"dn", "a"}, {"xl", "-1"}}, false},
        {"xl beyond 64 bits", {{"xt", xt}, {"dn", "a"}, {"xl", "99999999999999999999"}}, false},
        {"xl with trailing text", {{"xt", xt}, {"dn", "a"}, {"xl", "12abc"}}, false},
        {"xl with a blank", {{"xt", xt}, {"dn", "a"}, {"xl", " 5"}}, false},
        {"xl not a number", {{"xt", xt}, {"dn", "a"}, {"xl", "abc"}}, false},
    };
    for (const Case& c : cases) {
        TTHValue tth;
        // Sentinel values show that refused parameters leave name and size untouched, and that tth
        // stays invalid.
        std::string name = "unchanged";
        uint64_t size = 7;
        EXPECT_EQ(HTTPConnection::_validMagnetParams(c.vars, tth, name, size), c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(tth.toBase32(), base32) << c.name;
            EXPECT_EQ(name, "a.avi") << c.name;
            // On success the size is the decimal value of xl, which is 1000 or 0 in the valid
            // cases.
            EXPECT_EQ(size, std::stoull(c.vars.at("xl"))) << c.name;
        } else {
            EXPECT_FALSE(tth.Valid()) << c.name;
            EXPECT_EQ(name, "unchanged") << c.name;
            EXPECT_EQ(size, 7u) << c.name;
        }
    }
}

} // namespace
} // namespace http_test
