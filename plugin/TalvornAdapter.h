#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>

#include "TalvornI.h"

// The one engine of the process and the start-up thread that runs it.
//
// Threads: constructed while the library loads; isRunning, start and getInfo
// are called by the plug-in's worker threads (any number at once); shutdown
// runs when the process ends. The adapter's mutex serialises start and
// shutdown and guards the start-up thread's handle and flags; the engine's
// own state is read through the facade, which takes the engine's lock.
class TalvornAdapter {
public:
    struct Info {
        std::string address;
        std::string auth_token;
    };

    TalvornAdapter();
    ~TalvornAdapter();

    TalvornAdapter(const TalvornAdapter&) = delete;
    TalvornAdapter& operator=(const TalvornAdapter&) = delete;

    bool isRunning() const;
    // Starts the engine on a new start-up thread. False when it runs, when a
    // start-up thread is still running, after shutdown, or when no thread
    // could be made.
    bool start();
    // The engine's local API address and token; false when the engine has no
    // HTTP port (binding failed), so there is no address to give.
    bool getInfo(Info& info) const;

    // Stops a running engine and waits for its start-up thread, for at most
    // the stop limit: the process must end even if the engine does not.
    // Further starts are refused. Safe to call twice.
    void shutdown();

    // The process-wide adapter: made when the browser initialises the
    // library, released (engine stopped) when it shuts the library down or
    // the process ends. Main thread.
    static void makeProcessAdapter();
    static void releaseProcessAdapter();

    // How long shutdown waits for the engine to stop.
    static constexpr std::chrono::seconds STOP_LIMIT{20};

private:
    // Shared with the start-up thread, which may outlive the adapter when
    // the engine does not stop in time at the end of the process: the engine
    // is destroyed only once exec has returned.
    struct EngineRun {
        EngineRun();
        TalvornI engine;
        std::mutex mutex;
        std::condition_variable ended;
        bool running = false; // exec has not returned yet
        bool closed = false;  // shutdown has begun; no more starts
    };

    static void runEngine(const std::shared_ptr<EngineRun>& run);
    static boost::thread quitEngine(const std::shared_ptr<EngineRun>& run);

    std::shared_ptr<EngineRun> run;
    // Touched only under run->mutex.
    boost::thread startupThread;
};

// The process-wide adapter (null before the browser initialised the library,
// or when the engine could not even be constructed).
extern std::shared_ptr<TalvornAdapter> m_talvorn;
