// Cross-thread addTask round trip: a thread posts a task to an idle loop,
// the task posts a reply back to the poster's own loop, and the poster
// measures until the reply has run. Prints median and p99; bounded count.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "netcore/Poller.h"

namespace {

const int WARMUP = 1000;
const int ROUNDS = 20000;

using Clock = std::chrono::steady_clock;

// Both loops idle between round trips, so every post has to wake its loop.
struct Loops {
    Poller a, b;
    event* keepA = a.timerAdd(timeval{3600, 0}, [](evutil_socket_t, short, void*) {}, nullptr);
    event* keepB = b.timerAdd(timeval{3600, 0}, [](evutil_socket_t, short, void*) {}, nullptr);
    std::thread threadB{[this] { b.Run(); }};

    ~Loops() {
        b.Exit(nullptr);
        threadB.join();
        a.timerDel(keepA);
        b.timerDel(keepB);
    }
};

class Reply : public Poller::Task {
public:
    explicit Reply(Poller* aHome) : home(aHome) {}
    void run() override { home->Break(); }

private:
    Poller* home;
};

class Ping : public Poller::Task {
public:
    explicit Ping(Poller* aHome) : home(aHome) {}
    void run() override { home->addTask(new Reply(home)); }

private:
    Poller* home;
};

// Same shape with a mutex and condition variable, as the floor a cross
// thread hand-off can reach.
void plainHandOff(int rounds, std::vector<double>& samples) {
    std::mutex mutex;
    std::condition_variable cv;
    int request = 0, answer = 0;
    bool quit = false;
    std::thread echo([&] {
        std::unique_lock<std::mutex> lock(mutex);
        int seen = 0;
        while (true) {
            cv.wait(lock, [&] { return quit || request != seen; });
            if (quit)
                return;
            seen = request;
            answer = seen;
            cv.notify_all();
        }
    });
    for (int i = 1; i <= rounds; ++i) {
        auto start = Clock::now();
        std::unique_lock<std::mutex> lock(mutex);
        request = i;
        cv.notify_all();
        cv.wait(lock, [&] { return answer == i; });
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    cv.notify_all();
    echo.join();
}

void print(const char* what, std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    double median = samples[samples.size() / 2];
    double p99 = samples[samples.size() * 99 / 100];
    printf("%-34s median %7.1f us   p99 %7.1f us\n", what, median, p99);
}

} // namespace

int main() {
    Loops loops;
    std::vector<double> samples;
    samples.reserve(ROUNDS);
    for (int i = 0; i < WARMUP + ROUNDS; ++i) {
        auto start = Clock::now();
        loops.b.addTask(new Ping(&loops.a));
        loops.a.Run(); // until the reply breaks it
        if (i >= WARMUP)
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::vector<double> reference;
    reference.reserve(ROUNDS);
    plainHandOff(ROUNDS, reference);
    printf("%d round trips between two idle threads\n", ROUNDS);
    print("Poller::addTask both ways", samples);
    print("mutex + condition variable", reference);
    return 0;
}
