#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <sys/time.h>

#include "CHash.h"
#include "HTTPParser.h"
#include "clients/http/HTTPRequest.h"
#include "clients/http/HeldAnswer.h"
#include "clients/upload/UploadConnection.h"
#include "uploads/CreditClock.h"

class HTTPClient;
class HubClient;
class SimpleXML;
class TTHValue;
class Upload;
class _VirtualFileHandle;

// One accepted local API connection. Each parsed request goes through the
// dispatcher (http): the token check, then the path table, whose handler
// sets the answer's status and body at once. Answers leave in arrival order,
// one at a time: the next is written only once the previous one has drained
// from the socket (ReadyToWrite).
//
// Loop thread only. The connection never deletes itself: it asks for its
// close with PrepareToDel and its HTTPClient deletes it. An answer with
// "Connection: Close" ends the connection; requests that arrive after the
// request it answers are not handled.
//
// A connection is closed when it has not sent a whole request with the
// token within its request time-out from its accept (answers to requests
// without it do not stop that clock): what the page and the player open
// carries its request at once. From the first request with the token on,
// the connection is a session: between its requests (nothing to answer,
// nothing held, no stream) it is closed after its idle time-out, so the
// page's kept-alive connections stay.
//
// The client caps its connections: a new one past the cap takes the place
// of the one that has waited longest without a request (waitsForRequest,
// waitingSince).
//
// A client may send requests without reading the answers. While
// MAX_UNANSWERED answers are unsent the connection reads nothing more (the
// kernel's buffers then hold the client back), so what one connection
// keeps is bounded: that many answers, one header block and body in the
// input buffer, one answer in the output buffer.
//
// A request the client marks as the last (HTTP/1.0 without keep-alive,
// "Connection: close") is answered with "Connection: Close", and so is one
// whose end cannot be told; nothing after it is read.
//
// A handler whose answer depends on work that may wait for the disk (the
// settings file, the download folder's probe) queues that work as a job off
// the loop and leaves the answer without a status: the connection holds it,
// and the answers behind it, until the job's done gives it a status
// (holdAnswer, HeldAnswer). Requests read meanwhile are handled as they
// come; only their answers wait, so answers still leave in arrival order.
//
// "/play" (HTTPConnectionPlay.cpp) attaches an unthrottled upload to the
// connection: at most one stream per connection, since its answer closes
// the connection and nothing read after it is handled. Its header waits
// until the file can deliver data; the socket's time-out slot then holds
// the stream's search time-out instead of the idle one.
class HTTPConnection : public UploadConnection {
public:
    typedef void (HTTPConnection::*PathHandler)(HTTPParser::HTTPCommand*, HTTPRequest*);

    static const char* const CLOSE_REASON;           // "Http connection close"
    static const char* const IDLE_REASON;            // "Timeout"
    static const char* const REQUEST_TIMEOUT_REASON; // "No request"
    static const char* const EVICTED_REASON;         // "Evicted"
    static const char* const WRITE_ERROR_REASON;     // "Write error"
    // The event priority of API connections: after timers and tasks, before
    // the hub and client-to-client traffic.
    static constexpr int PRIORITY = 1;
    // A "/play" stream once attached: a bulk transfer, at the level of the
    // client-to-client connections. Above them, a player reading as fast as
    // it can would keep the loop from ever reading the pieces it waits for.
    static constexpr int STREAM_PRIORITY = 4;
    // Bytes a stream sends per write event: no more than a download reads
    // per event (DCConnection::RAW_READ_CHUNK), and paced besides while
    // downloads run; still hundreds of MiB/s for a stream alone. Also the
    // step of a paced stream.
    static constexpr size_t STREAM_WRITE_CHUNK = 256 * 1024;
    // While downloads run, a stream is paced to this many bytes a second.
    // Sharing loop turns alike is not enough: a player reading as fast as it
    // can (a copy, a large cache filling) costs the loop less per byte than
    // a download does, and took over half of it, cutting the downloads beside
    // it to a third. The pace is over four times the richest film's bitrate
    // (a UHD disc's 128 Mbit/s), so playback never waits on it. A stream
    // with no download running is not paced.
    static constexpr int64_t STREAM_RATE_BESIDE_DOWNLOADS = 64 * 1024 * 1024;
    // A paced stream that was idle may send this much time's worth at once.
    static constexpr int64_t STREAM_IDLE_CREDIT_USEC = 100000;
    // Answers a connection holds (being written or queued) before it stops
    // reading.
    static constexpr size_t MAX_UNANSWERED = 4;

    // A zero time-out is not armed.
    struct Timeouts {
        // Between the requests of a session.
        timeval idle;
        // From the accept until a request with the token has been read.
        timeval request;
    };
    using Clock = std::chrono::steady_clock;

    // The owner's token is read for every request; the owner outlives its
    // connections.
    HTTPConnection(bufferevent* bev, const HTTPClient& owner, const Timeouts& timeouts);
    ~HTTPConnection() override;

    void Initialized() override;
    long ReadyToWrite() override;
    void timeoutOccurred() override;

    // The dispatcher, registered as the handler of the parser's "http" records.
    void http(IParser::ParsedCommandBase* command);
    // Writes the header and body of an answer whose status is set, in one
    // write; returns the write's result.
    long SendRequest(HTTPRequest* request);

    // An "/exit" passed the token check here: the loop is to stop once this
    // connection is gone (HTTPClient::DeleteConnection).
    bool exitAccepted() const { return exitRequested; }
    // Requests read whose answers are not complete yet.
    size_t unansweredCount() const { return (currentRequest ? 1 : 0) + requestQueue.size(); }
    // Whether the connection may give way to a new one: it has never sent
    // the token (whatever it waits for is nobody's), or it is a session
    // with nothing to answer, hold or stream, not closing.
    bool waitsForRequest() const;
    // Since when it has waited: its accept until it sent the token, then
    // the end of its last answer.
    Clock::time_point waitingSince() const { return waitStart; }

    // The header block of an answer, ending with its empty line.
    static std::string answerHeader(const HTTPRequest& request);

    // The magnet parameters xt, dn and xl: true, with the out-parameters
    // filled, when they are usable; false leaves them unchanged.
    static bool _validMagnetParams(const std::map<std::string, std::string>& getVars, TTHValue& tth,
                                   std::string& name, uint64_t& size);
    // An xt of "urn:tree:tiger:" and a TTH in base32: true with the TTH.
    static bool magnetTTH(const std::string& xt, TTHValue& tth);

    // The hub client by its registered name, or null.
    const HubClient* findHubClient() const;
    static const char* hubModeText(const HubClient* hub);

    // Path handlers.
    void Status(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void Version(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    // Downloads: HTTPConnectionDownloads.cpp.
    void DownloadList(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void DownloadAdd(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void DownloadDel(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void DownloadPause(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void DownloadContinue(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void DownloadCompletedList(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void DownloadCompletedDel(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void UploadsList(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void UploadsEnable(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void UploadsDisable(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void Exit(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void Crossdomain(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    // Searches, file system, share and settings: HTTPConnectionSearch.cpp,
    // HTTPConnectionShare.cpp and HTTPConnectionSettings.cpp.
    void SearchAdd(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void SearchGet(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void SearchDel(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void Filesystem(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void ShareList(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void ShareAdd(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void ShareDel(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void SettingsList(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void SettingsSet(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void SettingsGet(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    // The play stream: HTTPConnectionPlay.cpp.
    void Play(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    // Status, content length and range of a stream's answer, from its upload.
    static void setHeadersByUpload(HTTPRequest* request, const Upload* upload);
    // A whole XML answer (header included) made elsewhere; cleaned of what
    // XML forbids, as every XML answer is.
    static void setXMLBody(HTTPRequest* request, const std::string& xmlText);

private:
    friend class HeldAnswer;

    static const CHash<PathHandler>& pathHandlers();
    static void fillHandlers(CHash<PathHandler>& table);
    static void setXMLBody(HTTPRequest* request, const SimpleXML& xml);

    bool isAuthorized(const HTTPParser::HTTPCommand* command) const;
    void route(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void enqueue(std::unique_ptr<HTTPRequest> request);
    // The way back to a request whose handler left it without a status
    // for a job to answer.
    HeldAnswer holdAnswer(const HTTPRequest* request) const;
    // HeldAnswer::give: fills in the unanswered request of that number and
    // sends it in its turn; nothing when it is no longer here.
    void answerHeld(uint64_t number, const HeldAnswer::Fill& fill);
    HTTPRequest* findUnanswered(uint64_t number);
    // The current answer is complete: closes or moves on to the next one.
    long finishCurrent();
    void stopReading(bool watchForClose);
    // Stops reading while MAX_UNANSWERED answers are unsent, and starts
    // again once one of them is complete.
    void pauseReadingIfFull();
    void resumeReadingIfPaused();
    // The time-out of a connection with nothing to answer: what is left of
    // the request time-out until a session starts, then the idle one.
    void armWaitTimeout();
    // The request carries the token (the tokenless "/crossdomain.xml" does
    // not): the connection is the page's or the player's from now on.
    void startSession(const HTTPParser::HTTPCommand* command);

    // False when a new download of this size could never be written to the
    // download folder (HTTPConnectionDownloads.cpp).
    static bool fitsDownloadFolder(uint64_t size);

    // Play stream, HTTPConnectionPlay.cpp.
    // A handle on the file from the share, the queue or the completed list;
    // null when it is nowhere on this machine. aQueued tells a queued
    // download, whose priority the stream raises.
    static _VirtualFileHandle* findPlayFile(const TTHValue& tth, bool& aQueued);
    // A handle on a download started for the stream, or null.
    static _VirtualFileHandle* startPlayDownload(const TTHValue& tth, uint64_t size,
                                                 const std::string& name, bool noDisk);
    // Registers the connection and attaches the stream; false (the handle
    // closed) when no upload could be made.
    bool attachStream(HTTPRequest* request, _VirtualFileHandle* handle, uint64_t offset,
                      uint64_t length);
    // The current request is the stream whose header still waits.
    bool streamWaits() const;
    // Complete, or a source known: the header may go.
    bool streamCanStart() const;
    long startStream();
    // Sends the stream's next budget after its header; finishes the answer
    // once all of it is queued.
    long sendStreamData();
    // One paced step of the stream, or a wait on the credit timer until the
    // pace allows one; the bytes sent.
    long sendPacedStreamStep();
    // The stream's search time-out: 404 when the file still has no source.
    void streamTimedOut();

    const HTTPClient& owner;
    HTTPParser httpParser;
    // What held answers name the connection by: points at it for its whole
    // life, so their weak handles expire when it is deleted.
    std::shared_ptr<HTTPConnection*> liveHandle;
    uint64_t requestsRead = 0;
    std::unique_ptr<HTTPRequest> currentRequest;
    std::deque<std::unique_ptr<HTTPRequest>> requestQueue;
    Timeouts timeouts;
    bool sessionStarted = false;
    Clock::time_point waitStart;
    Clock::time_point requestDeadline;
    bool exitRequested = false;
    bool readingPaused = false;
    // The answer the attached upload belongs to (owned by currentRequest or
    // requestQueue), or null.
    HTTPRequest* streamRequest = nullptr;
    // The stream's pace while downloads run, on the upload registry's clock.
    CreditClock streamPace{STREAM_IDLE_CREDIT_USEC};
};
