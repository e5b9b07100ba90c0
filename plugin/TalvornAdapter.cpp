#include "TalvornAdapter.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <pthread.h>

namespace {

// The engine's API listens on every IPv4 interface; the page reaches it on
// the loopback address, which needs no name look-up.
const char* const kTalvornAddressPrefix = "http://127.0.0.1:";
const char* const kTalvornAddressSuffix = "/";

std::shared_ptr<TalvornAdapter> makeAdapter() {
    try {
        return std::make_shared<TalvornAdapter>();
    } catch (...) {
        // A failure here would end the browser; the page gets error answers.
        std::fprintf(stderr, "VelmoPlugin: the engine could not be constructed\n");
        return nullptr;
    }
}

} // namespace

TalvornAdapter::EngineRun::EngineRun() : engine(0, nullptr) {}

TalvornAdapter::TalvornAdapter() : run(std::make_shared<EngineRun>()) {}

TalvornAdapter::~TalvornAdapter() {
    shutdown();
}

bool TalvornAdapter::isRunning() const {
    return run->engine.isRunning();
}

bool TalvornAdapter::start() {
    std::lock_guard<std::mutex> lock(run->mutex);
    if (run->closed || run->running || run->engine.isRunning())
        return false;
    // The earlier start-up thread has returned from exec; only its handle
    // is left.
    if (startupThread.joinable())
        startupThread.join();
    run->running = true;
    try {
        startupThread = boost::thread(&TalvornAdapter::runEngine, run);
    } catch (const boost::thread_resource_error&) {
        run->running = false;
        return false;
    }
    return true;
}

// The start-up thread: exec returns once the engine's loop has ended
// ("/exit", quit, an accept error) or when the start failed.
void TalvornAdapter::runEngine(const std::shared_ptr<EngineRun>& run) {
    pthread_setname_np(pthread_self(), "talvorn-start");
    try {
        run->engine.exec();
    } catch (...) {
        // The engine does not run; a later start may try again.
    }
    std::lock_guard<std::mutex> lock(run->mutex);
    run->running = false;
    run->ended.notify_all();
}

bool TalvornAdapter::getInfo(Info& info) const {
    const uint16_t port = run->engine.getPort();
    if (port == 0)
        return false;
    info.address = kTalvornAddressPrefix + std::to_string(port) + kTalvornAddressSuffix;
    info.auth_token = run->engine.getAuthToken();
    return true;
}

// quit waits for the engine's loop thread without a limit, so it runs on a
// thread of its own while shutdown waits for exec with one.
boost::thread TalvornAdapter::quitEngine(const std::shared_ptr<EngineRun>& run) {
    try {
        return boost::thread([run] { run->engine.quit(); });
    } catch (const boost::thread_resource_error&) {
        run->engine.quit();
        return boost::thread();
    }
}

void TalvornAdapter::shutdown() {
    std::unique_lock<std::mutex> lock(run->mutex);
    if (run->closed)
        return;
    run->closed = true;
    if (!startupThread.joinable())
        return;
    if (run->running) {
        lock.unlock();
        boost::thread quitter = quitEngine(run);
        lock.lock();
        if (!run->ended.wait_for(lock, STOP_LIMIT, [this] { return !run->running; })) {
            std::fprintf(stderr, "VelmoPlugin: the engine did not stop within %lld s\n",
                         static_cast<long long>(STOP_LIMIT.count()));
            // Both keep the engine alive through their share of run.
            quitter.detach();
            startupThread.detach();
            return;
        }
        lock.unlock();
        // The loop thread has ended, so quit returns at once.
        if (quitter.joinable())
            quitter.join();
        lock.lock();
    }
    startupThread.join();
}

std::shared_ptr<TalvornAdapter> m_talvorn;

namespace {

// The browser may never shut the library down (QtWebKit does not); the end
// of the process is then the one moment left to stop the engine, so that it
// saves its queue and settings.
void releaseAtExit() {
    TalvornAdapter::releaseProcessAdapter();
}

} // namespace

// Made when the browser initialises the library, not by a static
// initialiser: the engine's own statics are ready only once the library has
// finished loading. The exit hook registered now runs before the destructors
// of everything the library set up while it loaded.
void TalvornAdapter::makeProcessAdapter() {
    if (m_talvorn)
        return;
    m_talvorn = makeAdapter();
    static bool exitHookRegistered = false;
    if (!exitHookRegistered)
        exitHookRegistered = std::atexit(&releaseAtExit) == 0;
}

void TalvornAdapter::releaseProcessAdapter() {
    if (!m_talvorn)
        return;
    // Others (plug-in objects, workers) may still hold the adapter: the
    // engine is stopped here, whoever releases the adapter last.
    m_talvorn->shutdown();
    m_talvorn.reset();
}
