#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <sys/time.h>

#include "CHash.h"
#include "HTTPParser.h"
#include "clients/http/HTTPRequest.h"
#include "clients/upload/UploadConnection.h"

class HTTPClient;
class HubClient;
class SimpleXML;
class TTHValue;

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
// A connection that has nothing to answer for longer than its idle time-out
// (a kept-alive connection, or one whose request never completes) is
// closed.
class HTTPConnection : public UploadConnection {
public:
    typedef void (HTTPConnection::*PathHandler)(HTTPParser::HTTPCommand*, HTTPRequest*);

    static const char* const CLOSE_REASON;       // "Http connection close"
    static const char* const IDLE_REASON;        // "Timeout"
    static const char* const WRITE_ERROR_REASON; // "Write error"
    // The event priority of API connections: after timers and tasks, before
    // the hub and client-to-client traffic.
    static constexpr int PRIORITY = 1;

    // The owner's token is read for every request; the owner outlives its
    // connections.
    HTTPConnection(bufferevent* bev, const HTTPClient& owner, const timeval& idleTimeout);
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

private:
    static const CHash<PathHandler>& pathHandlers();
    static void fillHandlers(CHash<PathHandler>& table);
    static void setXMLBody(HTTPRequest* request, const SimpleXML& xml);
    // A whole XML answer (header included) made elsewhere; cleaned of what
    // XML forbids, as every XML answer is.
    static void setXMLBody(HTTPRequest* request, const std::string& xmlText);

    bool isAuthorized(const HTTPParser::HTTPCommand* command) const;
    void route(HTTPParser::HTTPCommand* command, HTTPRequest* request);
    void enqueue(std::unique_ptr<HTTPRequest> request);
    // The current answer is complete: closes or moves on to the next one.
    long finishCurrent();
    void stopReading();
    void armIdleTimeout();

    const HTTPClient& owner;
    HTTPParser httpParser;
    std::unique_ptr<HTTPRequest> currentRequest;
    std::deque<std::unique_ptr<HTTPRequest>> requestQueue;
    timeval idleTimeout;
    bool exitRequested = false;
};
