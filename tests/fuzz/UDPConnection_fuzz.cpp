// Hostile datagrams on the engine's UDP socket: the bytes after the two
// header bytes (FuzzFeed.h) are cut into datagrams where the first byte
// says and sent through a datagram socketpair to the UDP client's
// UDPConnection, as $SR answers of other users and $PC port-check answers
// would arrive. The results go to the real search manager, credited to a
// search of the run's own; the run ends by fetching them as the API's
// search results XML, which must parse again.
//
// Switches (second byte): bit 0 makes the run's search a TTH search (else a
// text search for "film").
#include "FuzzFeed.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "SimpleXML.h"
#include "SimpleXMLException.h"
#include "TTHValue.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"
#include "netcore/Poller.h"
#include "netcore/UDPBufferedSocket.h"
#include "search/SearchHubLink.h"
#include "search/SearchManager.h"
#include "search/SearchRequest.h"

namespace {

const char* const NICK = "fuzzer";
const char* const WANTED_TTH = "FILMQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ";

// A hub that takes every search at once and knows the engine's address.
class AcceptingHub : public SearchHubLink {
public:
    std::string nick() const override { return NICK; }
    std::string externalIp() const override { return "10.0.0.1"; }
    bool write(const std::string&) override { return true; }
    void attach(SearchResultReceiver*) override {}
    void detach(SearchResultReceiver*) override {}
};

struct World {
    World() {
        SearchManager* searches = SearchManager::instance();
        searches->setHubLink(std::unique_ptr<SearchHubLink>(new AcceptingHub()));
        // Each run's search goes out at once: the clock moves far on.
        searches->setClock([this] { return clockSeconds; });
        udp.setSearchResultReceiver(searches);
        // Registered before the registry has a loop, so the client binds no
        // socket of its own; the run's socket is one end of a socketpair.
        registry.RegisterClient(&checker);
        registry.RegisterClient(&udp);
        udp.setPoller(&poller);
    }

    fuzz::PrivateHome home;
    Poller poller;
    ClientManager registry;
    fuzz::PortCheckerStandIn checker;
    UDPClient udp;
    int64_t clockSeconds = 1000000;
};

std::string startSearch(World& w, bool byTTH) {
    SearchManager* searches = SearchManager::instance();
    const std::string id = byTTH ? searches->SearchTTH(TTHValue(WANTED_TTH), NICK, true)
                                 : searches->CustomSearch("ANY", "film", NICK, true);
    w.clockSeconds += 100000;
    searches->perCycle();
    if (searches->GetRequestState(id) != SearchRequest::CURRENT)
        fuzz::fail("the run's search did not become current");
    return id;
}

void runOne(World& w, fuzz::Input& input) {
    const std::string id = startSearch(w, (input.switches & 1) != 0);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0)
        fuzz::fail("socketpair");
    const int engineFd = fds[0];
    if (w.poller.AddUDPSocket(engineFd, &w.udp) != engineFd)
        fuzz::fail("the UDP client declined the socket");
    auto* socket = dynamic_cast<UDPBufferedSocket*>(w.udp.GetClient(engineFd));
    if (!socket)
        fuzz::fail("no UDP connection");

    for (size_t offset = 0; offset < input.bodySize;) {
        const size_t part = input.sizes.next(input.bodySize - offset);
        if (::send(fds[1], input.body + offset, part, 0) != static_cast<ssize_t>(part))
            fuzz::fail("datagram not sent");
        offset += part;
        fuzz::settle(w.poller, [&] { return fuzz::readable(engineFd); });
    }
    w.udp.DeleteConnection(socket);
    ::close(fds[1]);

    SearchManager* searches = SearchManager::instance();
    const std::string xml = searches->RequestSearchResults(id, 0);
    try {
        SimpleXML parsed;
        parsed.fromXML(xml);
    } catch (const SimpleXMLException&) {
        fuzz::fail("the search results XML does not parse");
    }
    searches->DeleteSearchRequest(id);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    return fuzz::feed<World>(input, size, &runOne);
}
