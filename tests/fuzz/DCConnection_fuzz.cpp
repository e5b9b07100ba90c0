// A hostile peer on a client-to-client connection: the bytes after the two
// header bytes (FuzzFeed.h) are what the peer sends, cut into reads where
// the first byte says, through a socketpair into the engine's DCConnection.
// The peer may run the handshake either way: as "dl" it is a source of the
// one queued download, so the engine downloads and requests pieces that the
// peer answers with $ADCSND and raw bytes; as any other nick it is uploaded
// to and may ask for the shared file, the empty file or the file list.
//
// Switches (second byte): bit 0 turns uploads off for the run, bit 2 turns
// them off (as the API does) once half the input is sent, bit 3 limits the
// upload speed so that an upload is still running (waiting for its next
// send) while the rest arrives, bit 1 lets the connection's pending
// time-out fire once the input is spent. Then the
// peer goes away and the connection must be deleted, its piece released
// and its upload ended; every run starts from the same state.
#include "FuzzFeed.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Path.h"
#include "Settings.h"
#include "TTHValue.h"
#include "clients/dc/DCClient.h"
#include "clients/dc/DCConnection.h"
#include "clients/dc/DownloadManagerInterface.h"
#include "clients/dc/PortCheckTcpReceiver.h"
#include "downloads/Download.h"
#include "downloads/DownloadChunk.h"
#include "netcore/ClientManager.h"
#include "netcore/Poller.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"

namespace {

const char* const SOURCE_NICK = "dl";
const char* const DOWNLOAD_TTH = "DOWNLOADQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ";
const char* const SHARED_TTH = "SHAREDQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ";
const char* const EMPTY_TTH = "EMPTYQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ";
// Three pieces of at most 1024 bytes.
const uint64_t DOWNLOAD_SIZE = 2560;
const int32_t PIECE_SIZE = 1024;
const size_t SHARED_SIZE = 5000;
// Bytes per second: a 5000-byte upload takes seconds, far longer than a run.
const int64_t THROTTLED_SPEED = 1000;

// The download side as the download manager is to a connection: "dl" is a
// source of the one download, and a connection handed over as downloader
// gets its next piece at once and after every piece it completes.
class OneDownload : public DownloadManagerInterface {
public:
    void addConnection(DCConnection* aConnection) override {
        if (connection)
            return;
        connection = aConnection;
        bindNext();
    }
    void delConnection(DCConnection* aConnection) override {
        if (aConnection != connection)
            return;
        if (connection->hasDownloadChunk())
            ReleaseChunk(connection->getDownloadChunk());
        connection = nullptr;
    }
    bool HasClient(const std::string& aNick) const override {
        return connection && connection->Nick() == aNick;
    }
    bool isRequiredForDownload(const std::string& aNick) const override { return aNick == SOURCE_NICK; }
    Download* getDownload(const TTHValue& aTTH) const override {
        return download && download->TTH() == aTTH ? download.get() : nullptr;
    }
    void WriteChunk(DownloadChunk* aChunk) override {
        unbind(aChunk);
        download->WriteChunk(aChunk);
        bindNext();
    }
    void ReleaseChunk(DownloadChunk* aChunk) override {
        unbind(aChunk);
        aChunk->getDownload()->ReleaseChunk(aChunk);
    }

    void reset() {
        connection = nullptr;
        download.reset(new Download(TTHValue(DOWNLOAD_TTH), "fuzz.bin", DOWNLOAD_SIZE, Poller::GetCurrentTime(),
                                    Download::PRIORITY_NORMAL));
    }
    void clear() {
        if (connection)
            fuzz::fail("a download connection is still registered after its deletion");
        if (download && !download->Chunks().empty())
            fuzz::fail("a piece is still running after its connection was deleted");
        download.reset();
    }

private:
    void bindNext() {
        if (!connection || connection->isForDel() || connection->hasDownloadChunk())
            return;
        DownloadChunk* piece = download->AcquireChunk();
        if (!piece)
            return;
        piece->setConnection(connection);
        connection->setDownloadChunk(piece);
    }
    static void unbind(DownloadChunk* aChunk) {
        if (DCConnection* bound = aChunk->getConnection())
            bound->unsetDownloadChunk();
        aChunk->unsetConnection();
    }

    DCConnection* connection = nullptr;
    std::unique_ptr<Download> download;
};

// The port checker's TCP side as a connection sees it: it takes the $PC data
// the connection hands on and checks nothing.
class PortCheckReceiverStandIn : public ClientBase, public PortCheckTcpReceiver {
public:
    PortCheckReceiverStandIn() : ClientBase("PortChecker") {}
    void Start() override {}
    void Stop() override {}
    void returnedTcpData(const std::string& aData) override { received += aData.size(); }
    size_t received = 0;
};

// The client-to-client client, keeping track of its one connection.
class TrackingDCClient : public DCClient {
public:
    Socket* InitConnection(bufferevent* bev) override {
        Socket* made = DCClient::InitConnection(bev);
        current = dynamic_cast<DCConnection*>(made);
        return made;
    }
    using DCClient::DeleteConnection;
    void DeleteConnection(TCPBufferedSocket* sock) override {
        if (sock == current)
            current = nullptr;
        DCClient::DeleteConnection(sock);
    }
    DCConnection* current = nullptr;
};

struct World {
    World() {
        Settings* settings = Settings::instance();
        // No listener: connections come only through the socketpair.
        settings->set(Settings::CONNECTION_MODE, "passive");
        settings->set(Settings::ENABLE_SEND_FILELIST, 1);
        settings->set(Settings::UPLOAD_SLOTS, 2);
        settings->set(Settings::UPLOAD_SPEED, int64_t{0});
        settings->set(Settings::DOWNLOAD_MAX_CHUNK_SIZE, PIECE_SIZE);
        settings->set(Settings::DOWNLOAD_MIN_CHUNK_SIZE, PIECE_SIZE);

        ShareManager* share = ShareManager::instance();
        std::string content(SHARED_SIZE, '\0');
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>('a' + i % 26);
        share->Add("shared.bin", Path(home.writeFile("shared.bin", content), Path::TYPE_FILE),
                   TTHValue(SHARED_TTH), SHARED_SIZE);
        share->Add("empty.bin", Path(home.writeFile("empty.bin", std::string()), Path::TYPE_FILE),
                   TTHValue(EMPTY_TTH), 0);
        // The lists are built here, once: the share never changes, and no
        // list builder runs beside the one-threaded loop.
        share->getFilelist();
        UploadManager::instance()->setPoller(&poller);

        client.setDownloadManager(&downloads);
        // Far-off time-outs: a run fires one only when its switch says so.
        DCClient::Timing timing;
        timing.handshake = {3600, 0};
        timing.silent = {3600, 0};
        timing.idle = {3600, 0};
        timing.adcsnd = {3600, 0};
        client.setTiming(timing);
        client.setNumberSource([] { return 16000u; });
        registry.setPoller(&poller);
        registry.RegisterClient(&checker);
        registry.RegisterClient(&client);
    }

    DCConnection* connection() const { return client.current; }

    fuzz::PrivateHome home;
    Poller poller;
    ClientManager registry;
    PortCheckReceiverStandIn checker;
    OneDownload downloads;
    TrackingDCClient client;
};

void runOne(World& w, fuzz::Input& input) {
    const uint8_t switches = input.switches;
    UploadManager::instance()->enable((switches & 1) == 0);
    Settings::instance()->set(Settings::UPLOAD_SPEED, int64_t{(switches & 8) ? THROTTLED_SPEED : 0});
    w.downloads.reset();
    {
        fuzz::StreamPeer peer(w.poller, w.client, [&] { return w.connection(); });
        if (!w.connection())
            fuzz::fail("no connection");
        const size_t half = (switches & 4) ? input.bodySize / 2 : input.bodySize;
        peer.send(input.body, half, input.sizes);
        if (switches & 4) {
            UploadManager::instance()->enable(false);
            peer.settle();
            peer.send(input.body + half, input.bodySize - half, input.sizes);
        }
        if (switches & 2)
            peer.timeOut();
    }
    if (UploadManager::instance()->runningUploads() != 0)
        fuzz::fail("an upload outlives its connection");
    w.downloads.clear();
    UploadManager::instance()->enable(true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    return fuzz::feed<World>(input, size, &runOne);
}
