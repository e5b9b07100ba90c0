// A stand-alone host for the engine, used by the end-to-end tests and for
// trying the local API by hand. It hands its own command line to the engine
// (so "-c FILE" selects a settings file), prints the API's address and token
// once the engine runs, and runs until SIGINT or SIGTERM.
//
// Output, exactly two lines on standard output:
//   address http://127.0.0.1:<port>/
//   auth_token <token>
// Exit status: 0 after a signal; 1 when the engine ended or failed by itself.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "Exception.h"
#include "TalvornI.h"

namespace {

// Sent by the exec thread to the process when exec returns, so the main
// thread learns of it in the same sigwait that waits for SIGINT and SIGTERM.
const int EXEC_ENDED_SIGNAL = SIGUSR1;

sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, EXEC_ENDED_SIGNAL);
    return set;
}

bool isStopSignal(int signal) {
    return signal == SIGINT || signal == SIGTERM;
}

// The facade offers start-up only as a state to poll, so until the engine
// runs the main thread checks it between short waits for a signal.
// Returns the signal that ended the wait, or 0 once the engine runs.
int waitUntilRunning(const TalvornI& engine, const sigset_t& signals) {
    const timespec pollInterval{0, 10 * 1000 * 1000};
    while (!engine.isRunning()) {
        int signal = sigtimedwait(&signals, nullptr, &pollInterval);
        if (signal > 0)
            return signal;
    }
    return 0;
}

int waitForSignal(const sigset_t& signals) {
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    return signal;
}

void printAddress(const TalvornI& engine) {
    std::printf("address http://127.0.0.1:%u/\n", static_cast<unsigned>(engine.getPort()));
    std::printf("auth_token %s\n", engine.getAuthToken().c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    // Blocked before any thread exists, so every thread inherits the mask and
    // the signals reach only the sigwait below.
    const sigset_t signals = handledSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        TalvornI engine(argc, argv);
        std::atomic<bool> execFailed{false};
        std::thread execThread([&engine, &execFailed] {
            try {
                engine.exec();
            } catch (const Exception& e) {
                std::fprintf(stderr, "talvorn_host: %s\n", e.what().c_str());
                execFailed = true;
            }
            kill(getpid(), EXEC_ENDED_SIGNAL);
        });

        int signal = waitUntilRunning(engine, signals);
        if (signal == 0) {
            printAddress(engine);
            signal = waitForSignal(signals);
        }
        engine.quit();
        execThread.join();
        return isStopSignal(signal) && !execFailed ? 0 : 1;
    } catch (const Exception& e) {
        std::fprintf(stderr, "talvorn_host: %s\n", e.what().c_str());
        return 1;
    }
}
