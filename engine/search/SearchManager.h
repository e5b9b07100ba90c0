#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <event2/event.h>

#include "Singleton.h"
#include "Speaker.h"
#include "clients/hub/SearchResultReceiver.h"
#include "search/RecentResults.h"
#include "search/Search.h"
#include "search/SearchManagerListener.h"
#include "search/SearchRequest.h"
#include "search/SearchResult.h"

class Poller;
class SearchHubLink;
class TTHValue;

// Runs the engine's hub searches one at a time. NMDC results carry no
// request identifier, so every result that arrives is credited to the one
// request that is current; a request stays current for its activity time,
// then is kept (finished) for its life time so that its results can still
// be fetched. Requests wait in two queues, urgent first, and go out at
// least MinSearchInterval seconds apart; an active search only once the
// engine's external address is known (a passive one needs none).
//
// Threads: everything runs on the engine loop thread (the 1 s timer, the
// hub and UDP handlers that hand in results, the API and the download
// scheduler); no locks.
class SearchManager : public Singleton<SearchManager>,
                      public Speaker<SearchManagerListener>,
                      public SearchResultReceiver {
public:
    ~SearchManager() override;

    // Adds the 1 s timer on the loop and starts taking results from the hub
    // and UDP clients. Start while started is ignored; Stop also accepts a
    // manager that was never started.
    void Start(Poller* aPoller);
    void Stop();
    bool isStarted() const { return timer != nullptr; }

    // The hub the manager sends through; by default the registered
    // "HubClient" and "UDPClient". Set before Start.
    void setHubLink(std::unique_ptr<SearchHubLink> aLink);
    // Seconds the manager goes by; by default the loop's cached time (the
    // wall clock while not started).
    void setClock(std::function<int64_t()> aClock) { clock = std::move(aClock); }

    // Each returns the new request's identifier. Throws Exception when the
    // random source for the identifier cannot be read.
    std::string SearchTTH(const TTHValue& tth, const std::string& ip, uint16_t port, bool urgent);
    std::string SearchTTH(const TTHValue& tth, const std::string& nick, bool urgent);
    std::string CustomSearch(const std::string& fileType, const std::string& pattern,
                             const std::string& ip, uint16_t port,
                             const std::string& restrictionType, uint64_t size, bool urgent);
    std::string CustomSearch(const std::string& fileType, const std::string& pattern,
                             const std::string& nick, const std::string& restrictionType,
                             uint64_t size, bool urgent);
    std::string CustomSearch(const std::string& fileType, const std::string& pattern,
                             const std::string& ip, uint16_t port, bool urgent);
    std::string CustomSearch(const std::string& fileType, const std::string& pattern,
                             const std::string& nick, bool urgent);

    // Takes ownership. Urgent: front of the urgent queue (the newest urgent
    // request goes first); otherwise back of the normal queue.
    void AddSearchRequest(SearchRequest* request, bool urgent);
    // Queues a request for the search under a fresh identifier.
    std::string AddSearch(const Search& search, bool urgent);
    // For a queued request someone waits for (a play stream): it goes out
    // first, as soon as MinSearchInterval allows, now when it does, instead
    // of at the timer's tick after the current request's activity time.
    // The current request then finishes early; its results stay fetchable.
    // Ignored for an identifier that is not queued.
    void sendNow(const std::string& id);

    // From the hub connection and the UDP socket. Kept only when it answers
    // the current search, within the caps of SearchRequest.
    void SearchResultReceived(const SearchResult& result) override;

    SearchRequest::State GetRequestState(const std::string& id) const;
    // Moves up to `count` results (0: all) out of the current or a finished
    // request; a finished request left without results is deleted. Empty
    // for a queued or unknown identifier.
    std::vector<SearchResult> GetSearchResults(const std::string& id, size_t count);
    bool DeleteSearchRequest(const std::string& id);
    // The answer of the API's /search/get: SimpleXML::utf8Header and the
    // "SearchResults" document; the results in it are handed out. Empty for
    // an identifier the manager does not hold.
    std::string RequestSearchResults(const std::string& id, size_t count);

    // Seconds until a queued request can go out, counting full activity
    // times of the requests ahead of it; 0 for any other.
    int64_t TimeToStartProcessingRequest(const std::string& id) const;
    // Seconds the current request stays current; 0 without one.
    int64_t CurrentRequestExpireTime() const;

    // The 1 s tick: ends the current request when its activity time is
    // over, sends the next one when allowed, frees expired finished ones.
    // The timer calls it; tests drive it directly with an injected clock.
    void perCycle();

    int64_t getLastSearchTime() const { return lastSearchTime; }
    // The file results with that TTH received lately (within a finished
    // request's life time), also those already handed out; oldest first.
    std::vector<SearchResult> recentResults(const TTHValue& tth) const;

    // When the request went out (loop seconds): 0 while it waits its turn
    // in a queue, -1 for an identifier the manager does not hold.
    int64_t sentAt(const std::string& id) const;
    // Whether a queued search can go out at all now: the hub connection is
    // logged in (the engine has a nick there).
    bool hubTakesSearches() const;

private:
    friend class Singleton<SearchManager>;
    SearchManager();

    typedef std::list<std::unique_ptr<SearchRequest>> RequestList;

    static void _perCycleEventCallBack(evutil_socket_t fd, short events, void* arg);

    int64_t now() const;
    static int32_t minSearchInterval();
    // A finished request's life time, in seconds: how long results count
    // as recent.
    static int64_t recentResultsAge();
    std::string newUniqueId() const;
    void SearchRequestActivityTimedOut();
    void NewSearch();
    void sendWaitedFor();
    bool canGoOut(const Search& search) const;
    bool SearchNow(Search& search);
    void freeExpiredRequests();

    static RequestList::iterator find(RequestList& list, const std::string& id);
    static RequestList::const_iterator find(const RequestList& list, const std::string& id);
    static int64_t activityTimeOf(const RequestList& list, RequestList::const_iterator end);

    int64_t lastSearchTime = 0;
    Poller* poller = nullptr;
    event* timer = nullptr;
    std::unique_ptr<SearchHubLink> hub;
    RequestList finished;
    std::unique_ptr<SearchRequest> current;
    RequestList normalQueue;
    RequestList urgentQueue;
    RecentResults recent;
    // The queued request sendNow was asked for; empty when none.
    std::string waitedFor;
    std::function<int64_t()> clock;
};
