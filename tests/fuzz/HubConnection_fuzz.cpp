// A hostile hub: the bytes after the two header bytes (FuzzFeed.h) are what
// the hub sends, cut into reads where the first byte says, through a
// socketpair into the engine's HubConnection. The engine logs in as
// "fuzzer"; a hub that sends $Lock and "$Hello fuzzer|" gets it announced
// ($MyINFO goes out after each read, as the timer would) and may then send
// $Search (answered from a real share of three files), $SR, $ConnectToMe,
// $RevConnectToMe, $ForceMove, $UserIP, refusals and anything else.
//
// Nothing leaves the process: the hub client is stopped, so a $ForceMove or
// the lost connection schedules no new attempt; the client-to-client client
// the hub hands a $ConnectToMe to has no loop, so no connect is started;
// the UDP client has no socket, so answers to active searchers are built
// but not sent.
//
// Switches (second byte): bit 0 active mode (else passive), bit 1 uploads
// off, bit 2 lets the pending time-out (login or keep-alive) fire once the
// input is spent. Then the hub goes away and the connection must be deleted.
#include "FuzzFeed.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Path.h"
#include "Settings.h"
#include "TTHValue.h"
#include "clients/hub/HubClient.h"
#include "clients/hub/HubConnection.h"
#include "clients/hub/SearchResultReceiver.h"
#include "clients/hub/TCPPortSource.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"
#include "netcore/Poller.h"
#include "search/SearchResult.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"

namespace {

const char* const NICK = "fuzzer";

// The client-to-client listener as the hub client sees it. Registered
// without a loop: a $ConnectToMe finds no loop to connect on.
class ListenerStandIn : public ClientBase, public TCPPortSource {
public:
    ListenerStandIn() : ClientBase("DCClient") {}
    void Start() override {}
    void Stop() override {}
    uint16_t getTCPPort() const override { return 4111; }
};

// Writes every result back out as the engine would answer with it, so its
// fields go through the text conversions both ways.
class ResultWriter : public SearchResultReceiver {
public:
    void SearchResultReceived(const SearchResult& result) override {
        written += result.toSR(result.getAnswerNick(), "hub", "127.0.0.1:411", result.getSearchingNick()).size();
    }
    size_t written = 0;
};

struct World {
    World() {
        Settings* settings = Settings::instance();
        settings->set(Settings::HUB_HOST, "127.0.0.1");
        settings->set(Settings::EXTERNAL_IP, "10.0.0.1");
        settings->set(Settings::UPLOAD_SLOTS, 3);

        ShareManager* share = ShareManager::instance();
        share->Add("films", Path(home.writeFile("film one.avi", std::string(300, 'f')), Path::TYPE_FILE),
                   TTHValue("FILMQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ"), 300);
        share->Add("song.mp3", Path(home.writeFile("song.mp3", std::string(200, 's')), Path::TYPE_FILE),
                   TTHValue("SONGQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ"), 200);
        share->Add("notes", Path(home.writeFile("notes.txt", std::string(10, 'n')), Path::TYPE_FILE),
                   TTHValue("NOTESQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ"), 10);
        UploadManager::instance()->setPoller(&poller);

        // Registered before the registry has a loop: they get none, so the
        // UDP client binds no socket and the listener stand-in connects
        // nowhere.
        registry.RegisterClient(&checker);
        registry.RegisterClient(&listener);
        udp.setSearchResultReceiver(&results);
        registry.RegisterClient(&udp);
    }

    // A hub client of the run's own, so that nothing it learnt (mode,
    // external address) carries over to the next run.
    void newHub() {
        hub.reset(new HubClient());
        HubClient::Timing timing;
        timing.login = {3600, 0};
        timing.keepAlive = {3600, 0};
        timing.firstMyInfo = {3600, 0};
        timing.myInfoRepeat = {3600, 0};
        hub->setTiming(timing);
        hub->setSearchResultReceiver(&results);
        hub->setManager(&registry);
        hub->setPoller(&poller);
        // No attempt of its own, ever: not at start, not after a $ForceMove
        // or the lost connection.
        hub->Stop();
    }

    HubConnection* connection() const { return hub ? hub->getConnection() : nullptr; }

    fuzz::PrivateHome home;
    Poller poller;
    ClientManager registry;
    fuzz::PortCheckerStandIn checker;
    ListenerStandIn listener;
    UDPClient udp;
    ResultWriter results;
    std::unique_ptr<HubClient> hub;
};

void runOne(World& w, fuzz::Input& input) {
    const uint8_t switches = input.switches;
    Settings* settings = Settings::instance();
    settings->set(Settings::NICK, NICK);
    settings->set(Settings::CONNECTION_MODE, (switches & 1) ? "active" : "passive");
    UploadManager::instance()->enable((switches & 2) == 0);
    w.newHub();
    {
        fuzz::StreamPeer hubSide(w.poller, *w.hub, [&] { return w.connection(); });
        if (!w.connection())
            fuzz::fail("no hub connection");
        size_t offset = 0;
        // Read by read, each followed by the $MyINFO timer's tick.
        while (offset < input.bodySize && hubSide.reading()) {
            const size_t part = input.sizes.next(input.bodySize - offset);
            fuzz::ReadSizes whole(3);
            hubSide.send(input.body + offset, part, whole);
            offset += part;
            if (HubConnection* connection = w.connection()) {
                connection->myInfoTick();
                hubSide.settle();
            }
        }
        if (switches & 4)
            hubSide.timeOut();
    }
    if (w.hub->reconnectPending())
        fuzz::fail("a stopped hub client schedules a new attempt");
    w.hub.reset();
    UploadManager::instance()->enable(true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    return fuzz::feed<World>(input, size, &runOne);
}
