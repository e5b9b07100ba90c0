// The local API's hub searches: "/search/add", "/search/get" and
// "/search/del". Loop thread only; the search manager runs there too.

#include "HTTPConnection.h"

#include <map>
#include <string>

#include "Exception.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "clients/http/QueryNumber.h"
#include "clients/hub/HubClient.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"
#include "search/Search.h"
#include "search/SearchManager.h"

namespace {

// Checks the query variables of the three search paths and hands them to the search manager.
// SearchAdd runs them through readSearchQuery and readSizeRestriction, finds the hub and UDP
// clients in the connection's registry, and lets startSearch choose the active form (external IP
// and UDP port) or the passive form (nick). The identifier the manager returns goes back in a
// "Search" XML document. SearchGet and SearchDel take that identifier: an unknown one answers 404,
// a known one gets its results or its deletion.
typedef std::map<std::string, std::string> QueryVars;

// Points into vars, valid as long as vars lives; null only when the name is absent, so a variable
// given with an empty value still counts as present.
const std::string* variable(const QueryVars& vars, const char* name) {
    auto found = vars.find(name);
    return found == vars.end() ? nullptr : &found->second;
}

// What a "/search/add" asks for, once every check has passed.
struct SearchQuery {
    std::string type;
    std::string pattern;
    std::string restrictionType; // empty: no size restriction
    uint64_t size = 0;
};

// For example, rt=BIGGER&rs=1000 sets type BIGGER and size 1000, and rt=LOWER alone keeps size 0
// with the type set. Any other rt, or an rs of 0, -5 or non-numeric text, fails the whole query.
bool readSizeRestriction(const QueryVars& vars, SearchQuery& query) {
    const std::string* restriction = variable(vars, "rt");
    if (!restriction)
        return true; // "rs" means nothing without "rt"
    if (*restriction != "BIGGER" && *restriction != "LOWER")
        return false;
    query.restrictionType = *restriction;
    const std::string* size = variable(vars, "rs");
    if (!size)
        return true;
    // A size of 0 (or below) restricts nothing a caller could mean.
    int64_t bytes = 0;
    if (!QueryNumber::toInt64(*size, bytes) || bytes <= 0)
        return false;
    query.size = static_cast<uint64_t>(bytes);
    return true;
}

// On failure the query may be half filled; the caller then only answers 400 and drops it.
bool readSearchQuery(const QueryVars& vars, SearchQuery& query) {
    const std::string* type = variable(vars, "type");
    if (!type || Search::StringToFileType(*type) == Search::TYPE_UNKNOWN)
        return false;
    const std::string* pattern = variable(vars, "q");
    if (!pattern)
        return false;
    // A TTH search that names no TTH could never be answered.
    if (Search::StringToFileType(*type) == Search::TYPE_TTH && !TTHValue(*pattern).Valid())
        return false;
    query.type = *type;
    query.pattern = *pattern;
    return readSizeRestriction(vars, query);
}

// Queues the search, urgent, in the form the hub connection's mode asks
// for: results by UDP in active mode, through the hub otherwise.
std::string startSearch(HubClient& hub, UDPClient* udp, const SearchQuery& query) {
    SearchManager* searches = SearchManager::instance();
    const bool restricted = !query.restrictionType.empty();
    // The active form needs both the active mode and a registered UDP client: an active hub
    // without one falls through to the nick form.
    if (hub.Mode() == HubClient::Active && udp) {
        const std::string ip = hub.getExternalIp();
        const uint16_t port = udp->getUDPPort();
        return restricted ? searches->CustomSearch(query.type, query.pattern, ip, port,
                                                   query.restrictionType, query.size, true)
                          : searches->CustomSearch(query.type, query.pattern, ip, port, true);
    }
    const std::string nick = hub.Nick();
    return restricted ? searches->CustomSearch(query.type, query.pattern, nick,
                                               query.restrictionType, query.size, true)
                      : searches->CustomSearch(query.type, query.pattern, nick, true);
}

} // namespace

void HTTPConnection::SearchAdd(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    SearchQuery query;
    if (!readSearchQuery(command->getVars, query)) {
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    }
    ClientManager* registry = getManager();
    // dynamic_cast gives null for a missing client and for one of another type alike, so either
    // answers 500 for the hub. A null UDP client is allowed and only rules out the active form.
    auto* hub = registry ? dynamic_cast<HubClient*>(registry->getClient(HubClient::NAME)) : nullptr;
    auto* udp = registry ? dynamic_cast<UDPClient*>(registry->getClient(UDPClient::NAME)) : nullptr;
    if (!hub) {
        request->statusCode = StatusCode::INTERNAL_ERROR_500;
        return;
    }
    std::string id;
    try {
        id = startSearch(*hub, udp, query);
    } catch (const Exception&) {
        // No identifier could be drawn; nothing was queued.
        request->statusCode = StatusCode::INTERNAL_ERROR_500;
        return;
    }
    SimpleXML xml;
    xml.addTag("Search");
    xml.stepIn();
    xml.addTag("id", id);
    xml.stepOut();
    request->statusCode = StatusCode::OK_200;
    setXMLBody(request, xml);
}

void HTTPConnection::SearchGet(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    const QueryVars& vars = command->getVars;
    const std::string* id = variable(vars, "id");
    // A negative or unparsable count answers 400 before the identifier is looked up; an absent
    // count stays 0 and is passed on as 0.
    int32_t count = 0; // all
    const std::string* countText = variable(vars, "count");
    if (!id || (countText && (!QueryNumber::toInt32(*countText, count) || count < 0))) {
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    }
    SearchManager* searches = SearchManager::instance();
    // Checked first so that an unknown identifier answers 404 instead of an empty result list.
    if (searches->GetRequestState(*id) == SearchRequest::NOT_EXIST) {
        request->statusCode = StatusCode::NOT_FOUND_404;
        return;
    }
    request->statusCode = StatusCode::OK_200;
    setXMLBody(request, searches->RequestSearchResults(*id, static_cast<size_t>(count)));
}

void HTTPConnection::SearchDel(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    const std::string* id = variable(command->getVars, "id");
    if (!id) {
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    }
    // A second delete of the same identifier finds nothing and answers 404.
    request->statusCode = SearchManager::instance()->DeleteSearchRequest(*id)
                              ? StatusCode::OK_200
                              : StatusCode::NOT_FOUND_404;
}
