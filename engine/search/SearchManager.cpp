/*
 * Queues search requests, sends at most one at a time to the hub through a SearchHubLink, and
 * keeps the $SR results that answer it. A one-second timer runs perCycle, which serves a
 * waited-for request and retires the current one when its activity time is over. It then sends the
 * next queued request, urgent queue first, once the minimum interval has passed, and frees
 * finished requests and old recent results. Matching results are stored in the current request and
 * the recent cache, then passed to listeners. Callers poll by id for state, waiting time and XML
 * results.
 */
#include "search/SearchManager.h"

#include <cassert>

#include "FileType.h"
#include "Settings.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "Text.h"
#include "netcore/Poller.h"
#include "search/HubClientSearchLink.h"

namespace {

// Sets only the type and the pattern; the caller makes the search active or passive.
Search makeTTHSearch(const TTHValue& tth) {
    Search search;
    search.setFileType(Search::TYPE_TTH);
    search.setSearchString(tth.toBase32());
    return search;
}

Search makeCustomSearch(const std::string& fileType, const std::string& pattern) {
    Search search;
    search.setFileType(Search::StringToFileType(fileType));
    search.setSearchString(pattern);
    return search;
}

void makeActive(Search& search, const std::string& ip, uint16_t port) {
    search.setType(Search::ACTIVE);
    search.setIp(ip);
    search.setPort(port);
}

void makePassive(Search& search, const std::string& nick) {
    search.setType(Search::PASSIVE);
    search.setNick(nick);
}

// The name and the nick are shown to the user as other users sent them,
// but without bidirectional controls, which would show them in another
// order (a fake extension); the file's path stays as its user knows it.
void addResultTag(SimpleXML& xml, const SearchResult& result) {
    xml.addTag("Result");
    xml.stepIn();
    xml.addTag("TTH", result.getTTH().toBase32());
    xml.addTag("Name", Text::withoutBidiControls(result.getName()));
    xml.addTag("File", result.getResultName());
    // Directories keep the type text their result carries; files get theirs from the name through
    // FileType::getTypeStr.
    xml.addTag("Type", result.getType() == Path::TYPE_DIR ? result.getTypeStr()
                                                          : FileType::getTypeStr(result.getName()));
    xml.addTag("Size", result.getSize());
    xml.addTag("Nick", Text::withoutBidiControls(result.getAnswerNick()));
    xml.addTag("Slots", result.getSlots());
    xml.addTag("FreeSlots", result.getFreeSlots());
    xml.stepOut();
}

void addResultsTag(SimpleXML& xml, const char* name, const std::vector<SearchResult>& results,
                   bool valid) {
    xml.addTag(name);
    xml.stepIn();
    for (const SearchResult& result : results) {
        // Called once with true and once with false, so each result appears in exactly one of the
        // two lists.
        if (result.getValid() == valid)
            addResultTag(xml, result);
    }
    xml.stepOut();
}

} // namespace

// The default link resolves clients through the engine registry; setHubLink replaces it before
// Start.
SearchManager::SearchManager() : hub(std::make_unique<HubClientSearchLink>()) {}

SearchManager::~SearchManager() {
    Stop();
}

void SearchManager::Start(Poller* aPoller) {
    if (isStarted())
        return;
    poller = aPoller;
    // The timer hands this manager to the static callback, which calls perCycle.
    timer = poller->timerAdd(timeval{1, 0}, &SearchManager::_perCycleEventCallBack, this);
    hub->attach(this);
}

void SearchManager::Stop() {
    // Tests the poller, not the timer, so Stop is a no-op before Start and on the destructor's
    // second call.
    if (!poller)
        return;
    hub->detach(this);
    if (timer)
        poller->timerDel(timer);
    timer = nullptr;
    poller = nullptr;
}

void SearchManager::setHubLink(std::unique_ptr<SearchHubLink> aLink) {
    // Replacing the link while started would leave the old link still attached to this manager as
    // receiver.
    assert(aLink && !isStarted());
    hub = std::move(aLink);
}

void SearchManager::_perCycleEventCallBack(evutil_socket_t, short, void* arg) {
    static_cast<SearchManager*>(arg)->perCycle();
}

int64_t SearchManager::now() const {
    // An injected clock wins. Otherwise the time comes from the poller's CurrentTime once started,
    // or Poller::GetCurrentTime before that.
    if (clock)
        return clock();
    return static_cast<int64_t>(poller ? poller->CurrentTime().tv_sec
                                       : Poller::GetCurrentTime().tv_sec);
}

int32_t SearchManager::minSearchInterval() {
    return Settings::instance()->get(Settings::MIN_SEARCH_INTERVAL);
}

int64_t SearchManager::recentResultsAge() {
    // Recent results live as long as a request does for the current minimum interval, so changing
    // the setting changes how long they are kept.
    return SearchRequest::lifeTimeFor(minSearchInterval());
}

// ------------------------------------------------------------------ queueing

std::string SearchManager::newUniqueId() const {
    std::string id = SearchRequest::generateId();
    // Draws again until the id is unknown to the current request, the finished list and both
    // queues. An id freed by deletion or expiry can therefore be issued again.
    while (GetRequestState(id) != SearchRequest::NOT_EXIST)
        id = SearchRequest::generateId();
    return id;
}

std::string SearchManager::AddSearch(const Search& search, bool urgent) {
    // Handed to a queue, which owns the request from here on.
    auto* request = new SearchRequest(search, newUniqueId(), minSearchInterval());
    const std::string id = request->getId();
    AddSearchRequest(request, urgent);
    return id;
}

void SearchManager::AddSearchRequest(SearchRequest* request, bool urgent) {
    // Urgent requests go to the front, so the urgent request queued last goes out first; normal
    // requests keep their arrival order.
    if (urgent)
        urgentQueue.emplace_front(request);
    else
        normalQueue.emplace_back(request);
    // With none running and the interval over, it goes out now rather than
    // at the next tick, up to a second later.
    if (isStarted() && !current)
        NewSearch();
}

std::string SearchManager::SearchTTH(const TTHValue& tth, const std::string& ip, uint16_t port,
                                     bool urgent) {
    Search search = makeTTHSearch(tth);
    makeActive(search, ip, port);
    return AddSearch(search, urgent);
}

std::string SearchManager::SearchTTH(const TTHValue& tth, const std::string& nick, bool urgent) {
    Search search = makeTTHSearch(tth);
    makePassive(search, nick);
    return AddSearch(search, urgent);
}

std::string SearchManager::CustomSearch(const std::string& fileType, const std::string& pattern,
                                        const std::string& ip, uint16_t port,
                                        const std::string& restrictionType, uint64_t size,
                                        bool urgent) {
    Search search = makeCustomSearch(fileType, pattern);
    makeActive(search, ip, port);
    search.setRestriction(restrictionType, size);
    return AddSearch(search, urgent);
}

std::string SearchManager::CustomSearch(const std::string& fileType, const std::string& pattern,
                                        const std::string& nick, const std::string& restrictionType,
                                        uint64_t size, bool urgent) {
    Search search = makeCustomSearch(fileType, pattern);
    makePassive(search, nick);
    search.setRestriction(restrictionType, size);
    return AddSearch(search, urgent);
}

std::string SearchManager::CustomSearch(const std::string& fileType, const std::string& pattern,
                                        const std::string& ip, uint16_t port, bool urgent) {
    Search search = makeCustomSearch(fileType, pattern);
    makeActive(search, ip, port);
    return AddSearch(search, urgent);
}

std::string SearchManager::CustomSearch(const std::string& fileType, const std::string& pattern,
                                        const std::string& nick, bool urgent) {
    Search search = makeCustomSearch(fileType, pattern);
    makePassive(search, nick);
    return AddSearch(search, urgent);
}

// ------------------------------------------------------------------- sending

void SearchManager::perCycle() {
    sendWaitedFor();
    // Order matters. A waited-for request may end the current one first, and an expired current
    // request is retired before NewSearch fills the slot in the same tick.
    if (current && current->activityExpired(now()))
        SearchRequestActivityTimedOut();
    if (!current)
        NewSearch();
    freeExpiredRequests();
}

void SearchManager::SearchRequestActivityTimedOut() {
    // Moving leaves current null, and the request's results stay fetchable from the finished list
    // until its life ends.
    finished.push_back(std::move(current));
}

void SearchManager::NewSearch() {
    const int64_t time = now();
    // Example: with an interval of 10 and the last send at 100, nothing goes out before 110.
    if (time < lastSearchTime + minSearchInterval())
        return;
    // Normal requests wait while any urgent one is queued. If the front request cannot go out,
    // nothing behind it is tried, not even a passive search.
    RequestList& queue = urgentQueue.empty() ? normalQueue : urgentQueue;
    if (queue.empty() || !canGoOut(queue.front()->getSearch()))
        return;
    // A send that fails leaves the request at the front; the next tick
    // tries it again.
    if (!SearchNow(queue.front()->getSearch()))
        return;
    current = std::move(queue.front());
    queue.pop_front();
    current->setStartTime(time);
    lastSearchTime = time;
}

void SearchManager::sendNow(const std::string& id) {
    for (RequestList* queue : {&urgentQueue, &normalQueue}) {
        auto it = find(*queue, id);
        if (it == queue->end())
            continue;
        // Moves the request to the front of the urgent queue from whichever queue held it; splice
        // keeps the same request object.
        urgentQueue.splice(urgentQueue.begin(), *queue, it);
        // Remembered so that later ticks keep pushing this request until it has gone out.
        waitedFor = id;
        sendWaitedFor();
        return;
    }
}

// Results carry no request identifier, so the request someone waits for
// cannot run beside the current one: the current one finishes early.
void SearchManager::sendWaitedFor() {
    if (waitedFor.empty())
        return;
    auto it = find(urgentQueue, waitedFor);
    if (it == urgentQueue.end()) {
        // Sent or deleted.
        waitedFor.clear();
        return;
    }
    // First in line, also before urgent requests queued after it.
    urgentQueue.splice(urgentQueue.begin(), urgentQueue, it);
    // Returns without touching the current request when the send could not happen anyway. That is
    // the case when the interval is not over, an active search has no known address, or there is
    // no nick.
    if (now() < lastSearchTime + minSearchInterval() || !canGoOut((*urgentQueue.begin())->getSearch()) ||
        hub->nick().empty())
        return;
    // Retired to the finished list first, because NewSearch overwrites current and would otherwise
    // drop it together with its results.
    if (current)
        SearchRequestActivityTimedOut();
    NewSearch();
    // If the write failed, the id stays waited for and a later tick tries again, though the
    // previous request has already been finished.
    if (current && current->getId() == waitedFor)
        waitedFor.clear();
}

// A passive search names only the own nick: its results come back through
// the hub, so it needs no address of ours (many hubs never send $UserIP,
// and without a port check the automatic mode is passive). An active one
// names the address the results are sent to, which must be known.
bool SearchManager::canGoOut(const Search& search) const {
    return search.getType() == Search::PASSIVE || !hub->externalIp().empty();
}

bool SearchManager::SearchNow(Search& search) {
    const std::string nick = hub->nick();
    if (nick.empty())
        return false;
    search.setNick(nick);
    // Queued before the hub told the engine its address: the address as it
    // is now.
    if (search.getType() == Search::ACTIVE && search.getIp().empty())
        search.setIp(hub->externalIp());
    // The search is the queued request's own object, so the nick and any filled-in address stay on
    // the request.
    return hub->write(search.toString());
}

void SearchManager::freeExpiredRequests() {
    const int64_t time = now();
    // Frees from the front only and stops at the first request still alive, so a later request
    // past its life waits behind it.
    while (!finished.empty() && finished.front()->lifeExpired(time))
        finished.pop_front();
    recent.expire(time, recentResultsAge());
}

std::vector<SearchResult> SearchManager::recentResults(const TTHValue& tth) const {
    return recent.find(tth, now(), recentResultsAge());
}

// ------------------------------------------------------------------ results

// Only results that answer the running search are kept: anyone can send
// $SR lines to the UDP port or through the hub, and a result unrelated to
// the search would only take memory and crowd out real answers.
void SearchManager::SearchResultReceived(const SearchResult& result) {
    if (!current)
        return;
    const SearchMatcher& matcher = current->getMatcher();
    // A valid result is kept as good. One that is not valid but related is kept and marked bad,
    // and any other result is dropped.
    const bool valid = matcher.valid(result);
    if (!valid && !matcher.related(result))
        return;
    SearchResult credited(result);
    credited.setValid(valid);
    // A result the request refuses reaches neither the recent cache nor the listeners.
    if (!current->addResult(credited))
        return;
    recent.add(credited, now());
    fire(SearchManagerListener::X<0>(), credited);
}

SearchManager::RequestList::iterator SearchManager::find(RequestList& list, const std::string& id) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->getId() == id)
            return it;
    }
    return list.end();
}

SearchManager::RequestList::const_iterator SearchManager::find(const RequestList& list,
                                                               const std::string& id) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->getId() == id)
            return it;
    }
    return list.end();
}

SearchRequest::State SearchManager::GetRequestState(const std::string& id) const {
    if (current && current->getId() == id)
        return SearchRequest::CURRENT;
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
        if ((*it)->getId() == id)
            return SearchRequest::FINISHED;
    }
    if (find(urgentQueue, id) != urgentQueue.end() || find(normalQueue, id) != normalQueue.end())
        return SearchRequest::QUEUED;
    return SearchRequest::NOT_EXIST;
}

bool SearchManager::hubTakesSearches() const {
    return !hub->nick().empty();
}

int64_t SearchManager::sentAt(const std::string& id) const {
    if (current && current->getId() == id)
        return current->getStartTime();
    auto done = find(finished, id);
    if (done != finished.end())
        return (*done)->getStartTime();
    // A queued request has not been sent yet, so it reports 0; an unknown id reports -1.
    if (find(urgentQueue, id) != urgentQueue.end() || find(normalQueue, id) != normalQueue.end())
        return 0;
    return -1;
}

std::vector<SearchResult> SearchManager::GetSearchResults(const std::string& id, size_t count) {
    if (current && current->getId() == id)
        return current->takeResults(count);
    auto it = find(finished, id);
    if (it == finished.end())
        return std::vector<SearchResult>();
    std::vector<SearchResult> results = (*it)->takeResults(count);
    // A finished request is erased once it holds no more results, so later calls for that id find
    // NOT_EXIST. The current request is kept even when emptied.
    if ((*it)->heldResults() == 0)
        finished.erase(it);
    return results;
}

bool SearchManager::DeleteSearchRequest(const std::string& id) {
    if (current && current->getId() == id) {
        // Drops the running request and its results; the next tick sends the next queued request.
        current.reset();
        return true;
    }
    for (RequestList* list : {&finished, &urgentQueue, &normalQueue}) {
        auto it = find(*list, id);
        if (it != list->end()) {
            list->erase(it);
            return true;
        }
    }
    return false;
}

// ------------------------------------------------------------ waiting times

int64_t SearchManager::CurrentRequestExpireTime() const {
    if (!current)
        return 0;
    // Example: a request started at 100 with an activity time of 30 gives 10 at 120, and 0 from
    // 130 on.
    const int64_t left = current->getStartTime() + current->getActivityTime() - now();
    return left > 0 ? left : 0;
}

int64_t SearchManager::activityTimeOf(const RequestList& list, RequestList::const_iterator end) {
    int64_t total = 0;
    for (auto it = list.begin(); it != end; ++it)
        total += (*it)->getActivityTime();
    return total;
}

// Estimated as the current request's remaining time plus the activity times of every request ahead
// of this one; the minimum interval between sends is not added. Example: with 10 s left and two
// urgent requests of 30 s ahead, the result is 70.
int64_t SearchManager::TimeToStartProcessingRequest(const std::string& id) const {
    auto urgent = find(urgentQueue, id);
    if (urgent != urgentQueue.end())
        return CurrentRequestExpireTime() + activityTimeOf(urgentQueue, urgent);
    auto normal = find(normalQueue, id);
    if (normal != normalQueue.end())
        return CurrentRequestExpireTime() + activityTimeOf(urgentQueue, urgentQueue.end()) +
               activityTimeOf(normalQueue, normal);
    return 0;
}

std::string SearchManager::RequestSearchResults(const std::string& id, size_t count) {
    const SearchRequest::State state = GetRequestState(id);
    if (state == SearchRequest::NOT_EXIST)
        return std::string();
    // State and times are read before GetSearchResults, which can erase a finished request.
    const int64_t waitTime = state == SearchRequest::QUEUED ? TimeToStartProcessingRequest(id) : 0;
    const int64_t expireTime = state == SearchRequest::CURRENT ? CurrentRequestExpireTime() : 0;
    const std::vector<SearchResult> results = GetSearchResults(id, count);

    SimpleXML xml;
    xml.addTag("SearchResults");
    xml.stepIn();
    xml.addTag("WaitTime", waitTime);
    xml.addTag("ExpireTime", expireTime);
    addResultsTag(xml, "Results", results, true);
    addResultsTag(xml, "BadResults", results, false);
    xml.stepOut();
    return SimpleXML::utf8Header + xml.toXML();
}
