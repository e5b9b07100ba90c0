#include "Talvorn.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <utility>

#include "Exception.h"
#include "File.h"
#include "LockBase.h"
#include "Path.h"
#include "Settings.h"
#include "Text.h"
#include "ThreadException.h"
#include "UPnP.h"
#include "Util.h"
#include "clients/dc/DCClient.h"
#include "clients/http/HTTPClient.h"
#include "clients/hub/HubClient.h"
#include "clients/portchecker/PortChecker.h"
#include "clients/statistic/StatisticClient.h"
#include "clients/udp/UDPClient.h"
#include "downloads/DownloadFolder.h"
#include "downloads/DownloadManager.h"
#include "netcore/ClientManager.h"
#include "netcore/DescriptorLimit.h"
#include "search/SearchManager.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"

namespace {

// Lower numbers run first: timers and posted tasks, API connections, hub and
// listeners, (unused), client-to-client transfers.
const int EVENT_PRIORITIES = 5;

// Runs one step of the loop thread. An exception must not leave the thread
// (it would end the process) nor skip the steps after it, so it is swallowed
// here and reported as false.
template <class Step> bool guarded(Step step) {
    try {
        step();
        return true;
    } catch (...) {
        // Exception, std::exception or anything else alike.
    }
    return false;
}

} // namespace

std::atomic<Talvorn*> Talvorn::runningEngine{nullptr};

Talvorn::Talvorn(int argc, const char* const* argv) {
    // Priorities can be given only while no event of the base is active;
    // once a loop has run, anything may be left queued: so here, not in
    // Init. A fresh base always accepts them; a failure is a broken
    // invariant.
    if (!poller.SetPriorityCount(EVENT_PRIORITIES))
        throw Exception("Unable to set the event loop's priorities");
    Util::initialize();
    File::ensureDirectory(Util::getConfigPath());
    // "dump" belongs to the configuration folder's layout; the engine itself
    // writes nothing there.
    File::ensureDirectory(Path(Util::getConfigPath() + "/dump", Path::TYPE_DIR).nativePath());
    readCommandLine(argc, argv);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

Talvorn::~Talvorn() {
    unregisterClients();
    udpClient.reset();
    httpClient.reset();
    dcClient.reset();
    hubClient.reset();
    portChecker.reset();
    statisticClient.reset();
}

void Talvorn::readCommandLine(int argc, const char* const* argv) {
    std::string configFile;
    // Every argument is examined, the value after "-c" too, so the last
    // "-c" with a value wins and a trailing "-c" is ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "-c")
            configFile = Text::toUtf8(argv[i + 1]);
    }
    if (!configFile.empty())
        Settings::instance()->setConfigFile(configFile);
}

int Talvorn::exec() {
    registerRunning();
    // Before any client opens a socket: the API's share of descriptors and
    // the reserves kept for peers and disk jobs are reckoned from it.
    DescriptorLimit::raiseToHard();
    try {
        initTracking();
        Init();
        start();
    } catch (...) {
        setStarting(false);
        unregisterRunning();
        throw;
    }
    setStarting(false);
    join();
    unregisterRunning();
    return 0;
}

void Talvorn::quit() {
    setStarted(false);
    exitPoller();
    join();
    LockBase<CriticalSection> l(cs);
    if (!starting)
        unregisterRunning();
}

void Talvorn::initTracking() {
    Settings* settings = Settings::instance();
    settings->load();
    keepUsableDownloadFolder(*settings);
    const std::string folder = settings->get(Settings::DOWNLOAD_DIRECTORY);
    if (!listsBytesOnTheWayTo(folder))
        File::ensureDirectory(folder);
}

// Whether a queued download with bytes listed lies in the folder or in one
// on the way to it. The queue is loaded here (its downloads' files opened:
// one whose folder is away, renamed away or on a disk not mounted yet, is
// held "The download folder is not available"), before any download folder
// is made: made anew, the folder would take a new, empty ".part" while the
// download's bytes wait elsewhere. The user brings it back and continues.
bool Talvorn::listsBytesOnTheWayTo(const std::string& folder) {
    return DownloadManager::instance()->listsBytesOnTheWayTo(Path(folder, Path::TYPE_DIR));
}

// A stored download folder that cannot take downloads (a relative path, a
// file, a pseudo file system) would fail every download: it is reported and
// the default is used instead. The stored value stays in the file until a
// change saves the settings. One that is missing where a queued download's
// bytes are listed is kept as it is, and not made
// (DownloadFolder::usableAtStart).
void Talvorn::keepUsableDownloadFolder(Settings& settings) {
    const std::string stored = settings.get(Settings::DOWNLOAD_DIRECTORY, false);
    if (stored.empty())
        return;
    std::string why;
    if (listsBytesOnTheWayTo(stored) ? DownloadFolder::usableAtStart(stored, why)
                                     : DownloadFolder::makeUsable(stored, why))
        return;
    settings.set(Settings::DOWNLOAD_DIRECTORY, std::string());
    std::fprintf(stderr, "DownloadDirectory \"%s\" is not usable (%s); \"%s\" is used instead.\n",
                 stored.c_str(), why.c_str(), settings.get(Settings::DOWNLOAD_DIRECTORY).c_str());
}

void Talvorn::Init() {
    if (clientsCreated())
        return;
    createClients();
    installPortMapper();
    registerClients();
}

// The gateway search blocks this (the start-up) thread for the discovery
// time, so it runs outside the lock; the hub client maps ports through it
// once the hub connection is made.
void Talvorn::installPortMapper() {
    auto upnp = std::make_unique<UPnP>();
    upnp->Init();
    hubClient->setPortMapper(std::move(upnp));
}

bool Talvorn::clientsCreated() const {
    LockBase<CriticalSection> l(cs);
    return statisticClient != nullptr;
}

void Talvorn::createClients() {
    LockBase<CriticalSection> l(cs);
    statisticClient = std::make_unique<StatisticClient>();
    portChecker = std::make_unique<PortChecker>();
    hubClient = std::make_unique<HubClient>();
    dcClient = std::make_unique<DCClient>();
    httpClient = std::make_unique<HTTPClient>();
    udpClient = std::make_unique<UDPClient>();
}

// Registering starts each client at once, on this (the start-up) thread,
// before the loop runs; the HTTP client publishes port and token here.
void Talvorn::registerClients() {
    ClientManager* manager = ClientManager::instance();
    manager->setPoller(&poller);
    manager->RegisterClient(statisticClient.get());
    manager->RegisterClient(portChecker.get());
    manager->RegisterClient(hubClient.get());
    manager->RegisterClient(dcClient.get());
    manager->RegisterClient(httpClient.get());
    manager->RegisterClient(udpClient.get());
}

// Unregistering stops each client; reverse order of registration.
void Talvorn::unregisterClients() {
    if (!clientsCreated())
        return;
    ClientManager* manager = ClientManager::instance();
    manager->UnRegisterClient(udpClient.get());
    manager->UnRegisterClient(httpClient.get());
    manager->UnRegisterClient(dcClient.get());
    manager->UnRegisterClient(hubClient.get());
    manager->UnRegisterClient(portChecker.get());
    manager->UnRegisterClient(statisticClient.get());
    // Clients registered later must not be handed a loop that is going away.
    if (manager->getPoller() == &poller)
        manager->setPoller(nullptr);
}

void Talvorn::run() {
    // A start that threw leaves the managers before it running, so they are
    // stopped in that case too; the loop itself runs only after a clean start.
    bool managersStarted = guarded([this] {
        LockBase<CriticalSection> l(cs);
        startManagers();
        isStarted = true;
    });
    // Named once the managers' threads are started (a thread takes its
    // maker's name), so that a thread dump, and the tests' answer probe,
    // which tells the loop's waits for a processor from its stalls, can
    // tell the loop from them.
    pthread_setname_np(pthread_self(), "talvorn-loop");
    if (managersStarted)
        guarded([this] { poller.Run(); });
    stopManagers();
    // The loop outlives the run (the plug-in may start the engine again),
    // but a step the share thread posted to it names the share loop, which
    // is gone: it is dropped, and the file check it belonged to is made
    // again at the next start (from "unverified.xml").
    guarded([this] { poller.discardRunBoundTasks(); });
    setStarted(false);
}

// The one place where the loop thread's managers are started, under the
// lock, in this order: DownloadManager::Start(poller), SearchManager::Start
// (poller), ShareManager::Start(poller), UploadManager::setPoller(poller),
// VirtualFileManager::StartSyncs(poller), and the settings' save runner.
// The download manager is handed to the client-to-client connections here,
// before any of them can finish a handshake on this loop.
void Talvorn::startManagers() {
    DownloadManager* downloads = DownloadManager::instance();
    downloads->Start(&poller);
    dcClient->setDownloadManager(downloads);
    SearchManager::instance()->Start(&poller);
    ShareManager::instance()->Start(&poller);
    UploadManager::instance()->setPoller(&poller);
    VirtualFileManager::instance()->StartSyncs(poller);
    // Settings saves queued on the loop ("/settings/set", a nick) are written
    // on the sync thread, in order with its other small files, and tell
    // their outcome back on the loop.
    Settings::instance()->setSaveRunner(
        [](std::function<void()> aWork, std::function<void()> aDone) {
            VirtualFileManager::instance()->Jobs().syncs().post(std::move(aWork), std::move(aDone));
        });
}

// The one place where they are stopped, in this order: ShareManager,
// SearchManager, DownloadManager, the files' state, the disk threads (which
// run every settings save still queued) and the save runner, after which a
// save runs at once on the calling thread again. Each stop goes through its
// own guarded() call, so a stop that throws (or a loop that threw) does not
// leave the others running into the next exec; each stop must therefore
// accept a manager whose start never happened. Chunks written in the last
// second reach their state files last, so a restart does not fetch them
// again.
void Talvorn::stopManagers() {
    guarded([] { ShareManager::instance()->Stop(); });
    guarded([] { SearchManager::instance()->Stop(); });
    guarded([] { DownloadManager::instance()->Stop(); });
    guarded([] { VirtualFileManager::instance()->FlushAll(); });
    guarded([] { VirtualFileManager::instance()->StopSyncs(); });
    guarded([] { Settings::instance()->setSaveRunner(nullptr); });
}

void Talvorn::exitPoller() {
    poller.Exit(nullptr);
}

bool Talvorn::started() const {
    LockBase<CriticalSection> l(cs);
    return isStarted;
}

uint16_t Talvorn::getPort() const {
    LockBase<CriticalSection> l(cs);
    return static_cast<uint16_t>(port);
}

std::string Talvorn::getAuthToken() const {
    LockBase<CriticalSection> l(cs);
    return authToken;
}

void Talvorn::setPort(uint32_t aPort) {
    LockBase<CriticalSection> l(cs);
    port = aPort;
}

void Talvorn::setAuthToken(const std::string& aToken) {
    LockBase<CriticalSection> l(cs);
    authToken = aToken;
}

void Talvorn::setStarted(bool value) {
    LockBase<CriticalSection> l(cs);
    isStarted = value;
}

void Talvorn::setStarting(bool value) {
    LockBase<CriticalSection> l(cs);
    starting = value;
}

void Talvorn::registerRunning() {
    setStarting(true);
    runningEngine.store(this);
}

// Only this engine's own registration is cleared: exec and quit both clear
// it, and a later engine may have registered itself in between.
void Talvorn::unregisterRunning() {
    Talvorn* self = this;
    runningEngine.compare_exchange_strong(self, nullptr);
}
