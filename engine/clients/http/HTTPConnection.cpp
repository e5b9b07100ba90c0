#include "HTTPConnection.h"

#include <algorithm>
#include <cassert>

#include "File.h"
#include "FileException.h"
#include "Settings.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "Util.h"
#include "clients/http/AccessToken.h"
#include "clients/http/HTTPClient.h"
#include "clients/http/XMLCharFilter.h"
#include "clients/hub/HubClient.h"
#include "downloads/DownloadManager.h"
#include "netcore/ClientManager.h"
#include "netcore/Poller.h"
#include "netcore/TimeUtils.h"
#include "netcore/str.h"
#include "uploads/UploadManager.h"

namespace {

const char* const RECORD_NAME = "http";
const char* const TOKEN_VARIABLE = "auth_token";
// The one target served without the token: the whole target, no query.
const char* const CROSSDOMAIN_TARGET = "/crossdomain.xml";
const char* const CROSSDOMAIN_FILE = "crossdomain.xml";
const char* const MAGNET_PREFIX = "urn:tree:tiger:";
const size_t MAGNET_XT_LENGTH = 54;

// Lines every answer carries after Connection, XML answers included.
const char* const DLNA_LINES = "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*\r\n"
                               "transferMode.dlna.org: Streaming\r\n"
                               "contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                               "DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n";

// The table key of a request: "/" before each path part; "/" without parts.
std::string pathKey(const std::map<int, std::string>& parts) {
    if (parts.empty())
        return "/";
    std::string key;
    for (const auto& part : parts)
        key += "/" + part.second;
    return key;
}

} // namespace

const char* const HTTPConnection::CLOSE_REASON = "Http connection close";
const char* const HTTPConnection::IDLE_REASON = "Timeout";
const char* const HTTPConnection::REQUEST_TIMEOUT_REASON = "No request";
const char* const HTTPConnection::EVICTED_REASON = "Evicted";
const char* const HTTPConnection::WRITE_ERROR_REASON = "Write error";

HTTPConnection::HTTPConnection(bufferevent* bev, const HTTPClient& aOwner,
                               const Timeouts& aTimeouts)
    : UploadConnection(bev), owner(aOwner), liveHandle(std::make_shared<HTTPConnection*>(this)),
      timeouts(aTimeouts) {
    setParser(&httpParser);
    AddHandler(RECORD_NAME, static_cast<Socket::ProtoFunction>(&HTTPConnection::http));
    // Fails only on a loop without priorities (a client run on its own).
    SetPriority(PRIORITY);
}

HTTPConnection::~HTTPConnection() {
    // A held answer whose job comes back later finds nobody.
    *liveHandle = nullptr;
    // The socket may still run the parser while it is torn down.
    setParser(nullptr);
}

void HTTPConnection::Initialized() {
    waitStart = Clock::now();
    requestDeadline = waitStart + std::chrono::seconds(timeouts.request.tv_sec) +
                      std::chrono::microseconds(timeouts.request.tv_usec);
    armWaitTimeout();
}

// ------------------------------------------------------------- dispatcher

void HTTPConnection::http(IParser::ParsedCommandBase* parsed) {
    auto* command = static_cast<HTTPParser::HTTPCommand*>(parsed);
    auto owned = std::make_unique<HTTPRequest>();
    HTTPRequest* request = owned.get();
    request->number = ++requestsRead;
    // Queued before it is handled: a handler's job may run inline (before
    // the disk threads start, after they stop) and give its held answer at
    // once, which finds the request by its number.
    enqueue(std::move(owned));
    request->url = command->url;
    request->pathParts = command->pathParts;
    // Handlers may close a connection the client keeps, never the reverse.
    request->keepAlive = command->keepAlive;
    if (command->oversized || command->unframed) {
        // The stream cannot be framed any more: answer and close.
        request->statusCode = StatusCode::BAD_REQUEST_400;
        request->keepAlive = false;
    } else if (command->malformed) {
        request->statusCode = StatusCode::BAD_REQUEST_400;
    } else if (!isAuthorized(command)) {
        // Before the path lookup, so unknown paths do not answer 404
        // to callers without the token.
        request->statusCode = StatusCode::FORBIDDEN_403;
    } else {
        startSession(command);
        route(command, request);
    }
    if (!request->keepAlive)
        stopReading(request == streamRequest);
    pauseReadingIfFull();
    EnableWrite();
}

bool HTTPConnection::isAuthorized(const HTTPParser::HTTPCommand* command) const {
    if (command->url == CROSSDOMAIN_TARGET)
        return true;
    auto found = command->getVars.find(TOKEN_VARIABLE);
    return found != command->getVars.end() &&
           AccessToken::matches(owner.AuthToken(), found->second);
}

void HTTPConnection::startSession(const HTTPParser::HTTPCommand* command) {
    if (command->url == CROSSDOMAIN_TARGET)
        return;
    sessionStarted = true;
    // Busy from now until the answer queue is empty again; a connection
    // without the token keeps its request time-out running meanwhile.
    timeoutDel();
}

bool HTTPConnection::waitsForRequest() const {
    return !sessionStarted || (unansweredCount() == 0 && !isForDel());
}

void HTTPConnection::route(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    const std::string key = pathKey(command->pathParts);
    const CHash<PathHandler>& table = pathHandlers();
    // The table's keys are C strings: a decoded zero byte would cut the key short.
    auto found = key.find('\0') == std::string::npos ? table.find(key) : table.end();
    if (found == table.end()) {
        request->statusCode = StatusCode::NOT_FOUND_404;
        return;
    }
    (this->*(found->second))(command, request);
}

void HTTPConnection::enqueue(std::unique_ptr<HTTPRequest> request) {
    if (!currentRequest)
        currentRequest = std::move(request);
    else
        requestQueue.push_back(std::move(request));
}

HeldAnswer HTTPConnection::holdAnswer(const HTTPRequest* request) const {
    return HeldAnswer(liveHandle, request->number);
}

void HTTPConnection::answerHeld(uint64_t number, const HeldAnswer::Fill& fill) {
    HTTPRequest* request = findUnanswered(number);
    // A connection marked for its close sends nothing more.
    if (!request || request->hasStatus() || isForDel())
        return;
    fill(*request);
    assert(request->hasStatus() && "a held answer is given a status");
    // Sent at once when it is the current answer, else in its turn
    // (finishCurrent).
    EnableWrite();
}

HTTPRequest* HTTPConnection::findUnanswered(uint64_t number) {
    if (currentRequest && currentRequest->number == number)
        return currentRequest.get();
    for (const std::unique_ptr<HTTPRequest>& queued : requestQueue)
        if (queued->number == number)
            return queued.get();
    return nullptr;
}

void HTTPConnection::stopReading(bool watchForClose) {
    // Nothing sent after a request that closes the connection is handled:
    // the parser goes, so the socket dispatches no further record. A stream
    // keeps reading (into the bounded input buffer, unparsed) so that a
    // player that hangs up is seen even while nothing is written to it.
    setParser(nullptr);
    readingPaused = false;
    if (!watchForClose)
        DisableRead();
}

void HTTPConnection::pauseReadingIfFull() {
    // Without a parser nothing more is dispatched, also from input that is
    // buffered already; with reading off nothing more is buffered.
    if (!getParser() || unansweredCount() < MAX_UNANSWERED)
        return;
    setParser(nullptr);
    DisableRead();
    readingPaused = true;
}

void HTTPConnection::resumeReadingIfPaused() {
    if (!readingPaused || unansweredCount() >= MAX_UNANSWERED)
        return;
    readingPaused = false;
    setParser(&httpParser);
    // Requests buffered before the pause are parsed on the next loop pass,
    // not from inside this write callback.
    ResumeRead();
}

// ---------------------------------------------------------------- answers

long HTTPConnection::ReadyToWrite() {
    if (!currentRequest)
        return 0;
    if (!currentRequest->hasStatus())
        return streamWaits() && streamCanStart() ? startStream() : 0;
    if (currentRequest->bytesSent == 0)
        return SendRequest(currentRequest.get());
    if (currentRequest->isComplete())
        return finishCurrent();
    if (currentRequest.get() == streamRequest && GetUpload())
        return sendStreamData();
    // The answer's bytes are still in the output buffer; the next call,
    // after it has drained, finds it complete.
    return 0;
}

long HTTPConnection::finishCurrent() {
    const bool closing = !currentRequest->keepAlive;
    if (currentRequest.get() == streamRequest)
        streamRequest = nullptr;
    currentRequest.reset();
    if (closing) {
        // An accepted "/exit" stops the loop when this connection is
        // deleted, once the peer has been told of the close.
        PrepareToDel(CLOSE_REASON);
        return 0;
    }
    resumeReadingIfPaused();
    if (requestQueue.empty()) {
        armWaitTimeout();
        return 0;
    }
    currentRequest = std::move(requestQueue.front());
    requestQueue.pop_front();
    // A queued stream whose file is ready starts now: no later write event
    // is due to bring it.
    return ReadyToWrite();
}

long HTTPConnection::SendRequest(HTTPRequest* request) {
    assert(request->hasStatus() && "an answer without a status is never sent");
    assert((request->body.empty() || request->body.size() == request->contentLenght) &&
           "body length");
    std::string text = answerHeader(*request);
    request->headerLength = static_cast<uint32_t>(text.size());
    text += request->body;
    long written = Write(text);
    if (written < 0) {
        PrepareToDel(WRITE_ERROR_REASON);
        return written;
    }
    request->bytesSent += static_cast<uint64_t>(written);
    return written;
}

std::string HTTPConnection::answerHeader(const HTTPRequest& request) {
    std::string header;
    header.reserve(512);
    header += "HTTP/1.1 ";
    header += request.statusCode.text();
    header += "\r\nAccess-Control-Allow-Origin: *\r\n";
    if (request.contentLenght != 0)
        header += "Content-Type: " + request.contentType + "\r\n";
    header += "Accept-Ranges: bytes\r\n";
    if (request.statusCode == StatusCode::PARTIAL_CONTENT_206 && request.contentLenght != 0)
        header += "Content-Range: bytes " + std::to_string(request.rangeFirst) + "-" +
                  std::to_string(request.rangeLast) + "/" + std::to_string(request.totalSize) +
                  "\r\n";
    header += "Content-Length: " + std::to_string(request.contentLenght) + "\r\n";
    header += request.keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n";
    header += DLNA_LINES;
    header += "\r\n";
    return header;
}

// ------------------------------------------------------------ idle time-out

void HTTPConnection::armWaitTimeout() {
    if (!sessionStarted) {
        if (timeouts.request.tv_sec <= 0 && timeouts.request.tv_usec <= 0)
            return;
        const auto left = std::max(Clock::duration::zero(), requestDeadline - Clock::now());
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        timeoutAdd(timeval{static_cast<time_t>(micros / 1000000),
                           static_cast<suseconds_t>(micros % 1000000)});
        return;
    }
    waitStart = Clock::now();
    if (timeouts.idle.tv_sec > 0 || timeouts.idle.tv_usec > 0)
        timeoutAdd(timeouts.idle);
}

void HTTPConnection::timeoutOccurred() {
    // Without the token nothing this connection asked is worth waiting for,
    // answers being written included: what its peer has not taken is
    // dropped, else a peer that never reads would keep the connection (and
    // what the kernel holds for it) until the cap evicts it.
    if (!sessionStarted) {
        PrepareToDel(REQUEST_TIMEOUT_REASON);
        discardOutput();
        return;
    }
    // The idle time-out is armed only while no answer is due, so nothing is
    // cut off here; while a stream waits, the slot holds its search time-out.
    if (!currentRequest)
        PrepareToDel(IDLE_REASON);
    else if (streamRequest)
        streamTimedOut();
}

// ------------------------------------------------------------ path table

const CHash<HTTPConnection::PathHandler>& HTTPConnection::pathHandlers() {
    // Read-only once built; shared by every connection of every loop.
    struct Table {
        Table() { fillHandlers(paths); }
        CHash<PathHandler> paths;
    };
    static const Table table;
    return table.paths;
}

void HTTPConnection::fillHandlers(CHash<PathHandler>& table) {
    table.Add("/", &HTTPConnection::Status);
    table.Add("/status", &HTTPConnection::Status);
    table.Add("/version", &HTTPConnection::Version);
    table.Add("/downloads", &HTTPConnection::DownloadList);
    table.Add("/downloads/list", &HTTPConnection::DownloadList);
    table.Add("/downloads/add", &HTTPConnection::DownloadAdd);
    table.Add("/downloads/del", &HTTPConnection::DownloadDel);
    table.Add("/downloads/pause", &HTTPConnection::DownloadPause);
    table.Add("/downloads/continue", &HTTPConnection::DownloadContinue);
    table.Add("/downloads/completed", &HTTPConnection::DownloadCompletedList);
    table.Add("/downloads/completed/list", &HTTPConnection::DownloadCompletedList);
    table.Add("/downloads/completed/del", &HTTPConnection::DownloadCompletedDel);
    table.Add("/uploads", &HTTPConnection::UploadsList);
    table.Add("/uploads/list", &HTTPConnection::UploadsList);
    table.Add("/uploads/enable", &HTTPConnection::UploadsEnable);
    table.Add("/uploads/disable", &HTTPConnection::UploadsDisable);
    table.Add("/search/add", &HTTPConnection::SearchAdd);
    table.Add("/search/get", &HTTPConnection::SearchGet);
    table.Add("/search/del", &HTTPConnection::SearchDel);
    table.Add("/filesystem", &HTTPConnection::Filesystem);
    table.Add("/share", &HTTPConnection::ShareList);
    table.Add("/share/list", &HTTPConnection::ShareList);
    table.Add("/share/add", &HTTPConnection::ShareAdd);
    table.Add("/share/del", &HTTPConnection::ShareDel);
    table.Add("/settings", &HTTPConnection::SettingsList);
    table.Add("/settings/list", &HTTPConnection::SettingsList);
    table.Add("/settings/set", &HTTPConnection::SettingsSet);
    table.Add("/settings/del", &HTTPConnection::SettingsGet);
    table.Add("/play", &HTTPConnection::Play);
    table.Add("/exit", &HTTPConnection::Exit);
    table.Add(CROSSDOMAIN_TARGET, &HTTPConnection::Crossdomain);
}

void HTTPConnection::setXMLBody(HTTPRequest* request, const SimpleXML& xml) {
    setXMLBody(request, SimpleXML::utf8Header + xml.toXML());
}

void HTTPConnection::setXMLBody(HTTPRequest* request, const std::string& xmlText) {
    // Names from the network and the file system reach these answers as
    // they are; the page's XML reader refuses a document with one bad byte.
    request->setBody(XMLCharFilter::clean(xmlText));
}

// ---------------------------------------------------------------- handlers

void HTTPConnection::Status(HTTPParser::HTTPCommand*, HTTPRequest* request) {
    const HubClient* hub = findHubClient();
    const bool connected = hub && hub->isConnectedToHub();
    const timeval uptime = Poller::GetCurrentTime() - getPoller()->GetStartTime();
    SimpleXML xml;
    xml.addTag("Status");
    xml.stepIn();
    xml.addTag("HubConnection", connected ? "connected" : "disconnected");
    xml.addTag("HubMode", hubModeText(hub));
    xml.addTag("Nick", connected ? hub->Nick() : std::string());
    xml.addTag("ShareSize", hub ? hub->ShareSize() : uint64_t{0});
    xml.addTag("Uploads", UploadManager::instance()->enabled() ? "enabled" : "disabled");
    xml.addTag("DownloadDir", Settings::instance()->get(Settings::DOWNLOAD_DIRECTORY));
    xml.addTag("DownloadSpeed", DownloadManager::instance()->getDownloadsSpeed());
    xml.addTag("UploadSpeed", UploadManager::instance()->getUploadsSpeed());
    xml.addTag("Uptime", static_cast<int64_t>(uptime.tv_sec));
    xml.stepOut();
    request->statusCode = StatusCode::OK_200;
    setXMLBody(request, xml);
}

const HubClient* HTTPConnection::findHubClient() const {
    ClientManager* registry = getManager();
    return registry ? dynamic_cast<const HubClient*>(registry->getClient("HubClient")) : nullptr;
}

const char* HTTPConnection::hubModeText(const HubClient* hub) {
    if (!hub)
        return "undefined";
    switch (hub->Mode()) {
    case HubClient::Active:
        return "active";
    case HubClient::Passive:
        return "passive";
    default:
        return "undefined";
    }
}

void HTTPConnection::Version(HTTPParser::HTTPCommand*, HTTPRequest* request) {
    SimpleXML xml;
    xml.addTag("Version", "dev");
    request->statusCode = StatusCode::OK_200;
    setXMLBody(request, xml);
}

void HTTPConnection::UploadsList(HTTPParser::HTTPCommand*, HTTPRequest* request) {
    request->statusCode = StatusCode::OK_200;
    request->setBody(UploadManager::instance()->getUploadList());
}

void HTTPConnection::UploadsEnable(HTTPParser::HTTPCommand*, HTTPRequest* request) {
    UploadManager::instance()->enable(true);
    request->statusCode = StatusCode::OK_200;
}

// Also closes every registered upload connection, this API's own play
// streams included.
void HTTPConnection::UploadsDisable(HTTPParser::HTTPCommand*, HTTPRequest* request) {
    UploadManager::instance()->enable(false);
    request->statusCode = StatusCode::OK_200;
}

void HTTPConnection::Exit(HTTPParser::HTTPCommand*, HTTPRequest* request) {
    request->statusCode = StatusCode::OK_200;
    request->keepAlive = false;
    exitRequested = true;
}

void HTTPConnection::Crossdomain(HTTPParser::HTTPCommand*, HTTPRequest* request) {
    // Placed by the operator; absent, the path does not exist.
    try {
        File file(Util::getDataPath() + CROSSDOMAIN_FILE, File::READ, File::OPEN);
        request->setBody(file.read());
        request->contentType = "text/xml";
        request->statusCode = StatusCode::OK_200;
    } catch (const FileException&) {
        request->statusCode = StatusCode::NOT_FOUND_404;
    }
}

// ---------------------------------------------------------- magnet check

bool HTTPConnection::_validMagnetParams(const std::map<std::string, std::string>& getVars,
                                        TTHValue& tth, std::string& name, uint64_t& size) {
    auto xt = getVars.find("xt");
    TTHValue value;
    if (xt == getVars.end() || !magnetTTH(xt->second, value))
        return false;
    auto dn = getVars.find("dn");
    if (dn == getVars.end() || dn->second.empty())
        return false;
    auto xl = getVars.find("xl");
    if (xl == getVars.end())
        return false;
    // A size that is no number, or too large, must not be read as another.
    int64_t length = 0;
    if (!str::parseInt64(xl->second, length) || length < 0)
        return false;
    tth = value;
    name = dn->second;
    size = static_cast<uint64_t>(length);
    return true;
}

// The prefix in exactly this case, then 39 characters of the base32
// alphabet. Lower-case letters name the same hash and are taken in upper
// case, the form hubs and peers compare.
bool HTTPConnection::magnetTTH(const std::string& xt, TTHValue& tth) {
    const std::string prefix = MAGNET_PREFIX;
    if (xt.size() != MAGNET_XT_LENGTH || xt.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string text = xt.substr(prefix.size());
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')))
            return false;
    }
    const TTHValue value(text);
    if (!value.Valid())
        return false;
    tth = value;
    return true;
}
