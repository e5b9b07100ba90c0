/*
 * Tests Poller's loop on its own: Exit from another thread or before Run, tasks posted with
 * addTask from any thread, exceptions from handlers, repeating timers and one-shot timeouts, TCP
 * listeners and connects, adopted sockets, and accepting a full listen queue in turns. Tasks run
 * on the loop thread and are deleted after running unless they ask to be kept, or when the poller
 * is destroyed with them still queued. Most tests drive the loop with pumpUntil on the test
 * thread; IdleLoop and LoopRunner run it on a thread of their own.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "netcore/Poller.h"
#include "netcore/NetTestSupport.h"
#include "support/LoopRunner.h"

using namespace nettest;

namespace {

// Counts its runs and its destruction; keeps itself when asked to.
class CountingTask : public Poller::Task {
public:
    // keep is passed on to Poller::Task; the counters are references, so a test can read them
    // after the task is deleted.
    CountingTask(std::atomic<int>& aRuns, std::atomic<int>& aDestroyed, bool keep = false)
        : Poller::Task(keep), runs(aRuns), destroyed(aDestroyed) {}
    // Counts destruction, which shows whether the poller deleted the task.
    ~CountingTask() override { ++destroyed; }
    void run() override {
        ++runs;
        ranOn = std::this_thread::get_id();
    }

    std::atomic<int>& runs;
    std::atomic<int>& destroyed;
    std::thread::id ranOn;
};

class ThrowingTask : public Poller::Task {
public:
    // Throws out of run, so the exception test can see it leave Run.
    void run() override { throw std::runtime_error("task failed"); }
};

// An idle loop: nothing due for an hour, so only a wake-up ends its wait.
struct IdleLoop {
    Poller poller;
    // A one-hour timer keeps the base from running out of events, so Run waits until Exit or a
    // task wakes it.
    event* keepAlive = poller.timerAdd(timeval{3600, 0}, [](evutil_socket_t, short, void*) {}, nullptr);
    // Set when Run returns; a promise gives out its future only once, so endsWithin is called once
    // per loop.
    std::promise<void> ended;
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            poller.Run();
            ended.set_value();
        });
    }
    bool endsWithin(std::chrono::seconds limit) {
        // If the loop does not end in time, the thread stays joinable and the destructor exits and
        // joins it.
        bool inTime = ended.get_future().wait_for(limit) == std::future_status::ready;
        if (inTime)
            thread.join();
        return inTime;
    }
    ~IdleLoop() {
        if (thread.joinable()) {
            poller.Exit(nullptr);
            thread.join();
        }
        // The timer is deleted only once the loop thread has gone.
        poller.timerDel(keepAlive);
    }
};

} // namespace

TEST(PollerTest, ExitFromAnotherThreadEndsAnIdleLoopPromptly) {
    IdleLoop loop;
    loop.start();
    // Exit may come before the thread has entered Run; either way the loop must end.
    loop.poller.Exit(nullptr);
    EXPECT_TRUE(loop.endsWithin(std::chrono::seconds(10)));
}

TEST(PollerTest, ExitBeforeRunEndsTheLoopAtItsFirstPass) {
    IdleLoop loop;
    loop.poller.Exit(nullptr);
    loop.start();
    EXPECT_TRUE(loop.endsWithin(std::chrono::seconds(10)));
}

TEST(PollerTest, ExitBeforeRunLeavesPrioritiesSettableAndEndsOnlyOneRun) {
    IdleLoop loop;
    loop.poller.Exit(nullptr);
    EXPECT_TRUE(loop.poller.SetPriorityCount(3));
    loop.start();
    ASSERT_TRUE(loop.endsWithin(std::chrono::seconds(10)));
    // The exit was used up: the next Run goes on until its own end.
    std::atomic<int> runs{0}, destroyed{0};
    // Posted after the first Run has ended; pumpUntil running it shows that the earlier Exit no
    // longer stops the loop.
    loop.poller.addTask(new CountingTask(runs, destroyed));
    EXPECT_TRUE(pumpUntil(loop.poller, [&] { return runs == 1; }));
}

TEST(PollerTest, TaskPostedFromAnotherThreadRunsPromptlyOnTheLoopThread) {
    IdleLoop loop;
    loop.start();
    std::atomic<int> runs{0}, destroyed{0};
    std::promise<std::thread::id> ranOn;
    struct ReportingTask : Poller::Task {
        std::promise<std::thread::id>& ranOn;
        explicit ReportingTask(std::promise<std::thread::id>& p) : ranOn(p) {}
        void run() override { ranOn.set_value(std::this_thread::get_id()); }
    };
    // The task runs on the loop thread, and the promise carries that thread's id back to the test.
    loop.poller.addTask(new ReportingTask(ranOn));
    auto result = ranOn.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), loop.thread.get_id());
}

TEST(PollerTest, TaskIsDeletedAfterRunUnlessItAsksToBeKept) {
    Poller poller;
    std::atomic<int> runs{0}, destroyed{0};
    poller.addTask(new CountingTask(runs, destroyed, false));
    // The kept task lives on the stack: the poller runs it but must not delete it, so destroyed
    // counts only the first.
    CountingTask kept(runs, destroyed, true);
    poller.addTask(&kept);
    ASSERT_TRUE(pumpUntil(poller, [&] { return runs == 2; }));
    EXPECT_EQ(destroyed, 1);
}

TEST(PollerTest, ManyTasksFromSeveralThreadsAllRunOnce) {
    Poller poller;
    LoopRunner runner(poller);
    runner.start();
    std::atomic<int> runs{0}, destroyed{0};
    const int perThread = 500;
    std::vector<std::thread> posters;
    // Four threads post 500 tasks each, 2000 in all, while the loop runs.
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < perThread; ++i)
                poller.addTask(new CountingTask(runs, destroyed));
        });
    for (auto& poster : posters)
        poster.join();
    EXPECT_TRUE(runner.waitFor([&] { return runs == 4 * perThread; }));
    EXPECT_TRUE(runner.stop());
    EXPECT_EQ(destroyed, 4 * perThread);
}

TEST(PollerTest, TasksStillQueuedAtDestructionAreDeleted) {
    std::atomic<int> runs{0}, destroyed{0};
    {
        Poller poller;
        // The poller is destroyed without ever running, and it must still delete the queued task.
        poller.addTask(new CountingTask(runs, destroyed));
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(PollerTest, ExceptionInAHandlerStopsTheLoopAndLeavesTheRestForTheNextRun) {
    Poller poller;
    std::atomic<int> runs{0}, destroyed{0};
    poller.addTask(new ThrowingTask);
    poller.addTask(new CountingTask(runs, destroyed));
    // The exception leaves Run before the CountingTask queued after it has run; the next pumpUntil
    // runs that task.
    EXPECT_THROW(poller.Run(), std::runtime_error);
    EXPECT_TRUE(pumpUntil(poller, [&] { return runs == 1; }));
}

TEST(PollerTest, TimerFiresRepeatedlyUntilDeletedAndTimeoutFiresOnce) {
    Poller poller;
    int ticks = 0, timeouts = 0;
    auto tick = [](evutil_socket_t, short, void* arg) { ++*static_cast<int*>(arg); };
    event* timer = poller.timerAdd(timeval{0, 2000}, tick, &ticks);
    event* timeout = poller.timeoutAdd(timeval{0, 1000}, tick, &timeouts);
    ASSERT_NE(timer, nullptr);
    ASSERT_NE(timeout, nullptr);
    ASSERT_TRUE(pumpUntil(poller, [&] { return ticks >= 5; }));
    EXPECT_EQ(timeouts, 1);
    poller.timerDel(timer);
    // Ticks seen when the timer was deleted; any later tick would change the count.
    int seen = ticks;
    // A later time-out proves the loop went on without the deleted timer.
    int later = 0;
    // Within these 20 ms, a 2 ms timer that was still live would have ticked again.
    event* marker = poller.timeoutAdd(timeval{0, 20000}, tick, &later);
    ASSERT_TRUE(pumpUntil(poller, [&] { return later == 1; }));
    EXPECT_EQ(ticks, seen);
    EXPECT_EQ(timeouts, 1);
    poller.timeoutDel(timeout);
    poller.timeoutDel(marker);
}

TEST(PollerTest, TimerMayDeleteItselfFromItsCallback) {
    Poller poller;
    struct SelfDeleting {
        Poller* poller;
        event* timer = nullptr;
        int fired = 0;
    } state{&poller};
    state.timer = poller.timerAdd(timeval{0, 1000},
                                  [](evutil_socket_t, short, void* arg) {
                                      auto* s = static_cast<SelfDeleting*>(arg);
                                      ++s->fired;
                                      // Deleting the timer from its own callback must stop further
                                      // ticks; the 20 ms marker leaves it time to fire again if it
                                      // were still there.
                                      s->poller->timerDel(s->timer);
                                  },
                                  &state);
    int later = 0;
    event* marker = poller.timeoutAdd(timeval{0, 20000}, [](evutil_socket_t, short, void* arg) { ++*static_cast<int*>(arg); }, &later);
    ASSERT_TRUE(pumpUntil(poller, [&] { return later == 1; }));
    EXPECT_EQ(state.fired, 1);
    poller.timeoutDel(marker);
}

TEST(PollerTest, RunReturnsWhenNoEventIsLeftAndMayRunAgain) {
    Poller poller;
    // With no events, Run returns at once instead of waiting.
    poller.Run();
    int fired = 0;
    // A zero time-out is the only event: the second Run fires it, then returns because nothing is
    // left.
    event* once = poller.timeoutAdd(timeval{0, 0}, [](evutil_socket_t, short, void* arg) { ++*static_cast<int*>(arg); }, &fired);
    poller.Run();
    EXPECT_EQ(fired, 1);
    poller.timeoutDel(once);
}

TEST(PollerTest, ListenerOnPortZeroRevealsItsBoundPort) {
    Poller poller;
    RecordingClient client(&poller);
    evconnlistener* listener = poller.AddTCPListener(LOOPBACK, 0, &client);
    ASSERT_NE(listener, nullptr);
    NetworkAddr local;
    Socket::GetLocalAddr(Poller::GetTCPListenerFd(listener), &local);
    EXPECT_NE(local.Port(), 0);
    EXPECT_EQ(local.toStr(false), "127.0.0.1");
    // The port really is ours: a second listener cannot take it.
    RecordingClient other(&poller, "other");
    // Binding the same port again returns null, which shows the first listener holds it.
    EXPECT_EQ(poller.AddTCPListener(LOOPBACK, local.Port(), &other), nullptr);
    poller.CloseTCPListener(listener);
}

TEST(PollerTest, ConnectToAClosedLoopbackPortEndsInConnectFail) {
    Poller poller;
    RecordingClient client(&poller);
    ClosedPort closed;
    // The closed port refuses, which must count as a connect failure, not as an accept or a
    // time-out.
    ASSERT_TRUE(poller.Connect(std::string("127.0.0.1"), closed.port, nullptr, &client));
    EXPECT_TRUE(pumpUntil(poller, [&] { return client.connectFails == 1; }));
    EXPECT_EQ(client.accepted, 0);
    EXPECT_EQ(client.connectTimeouts, 0);
}

TEST(PollerTest, ConnectWithABindAddressThatIsNoAddressFails) {
    Poller poller;
    RecordingClient client(&poller);
    ClosedPort closed;
    testing::internal::CaptureStderr();
    bufferevent* bev = poller.Connect(LOOPBACK, closed.port, "not-an-address", &client);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bev, nullptr);
    // rfind from position 0 checks that the captured text starts with bind.
    EXPECT_EQ(printed.rfind("bind", 0), 0u) << printed;
}

TEST(PollerTest, OutgoingConnectionReachesTheClientAndIsInitialized) {
    Poller poller;
    RecordingClient server(&poller, "server");
    RecordingClient client(&poller, "client");
    uint16_t port = server.listen();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(client.AddNewConnection("127.0.0.1", port));
    ASSERT_TRUE(pumpUntil(poller, [&] { return client.last && server.last; }));
    EXPECT_EQ(client.last->initialized, 1);
    EXPECT_EQ(server.last->initialized, 1);
    // The client's remote port and the server's local port are both the listening port.
    EXPECT_EQ(client.last->remoteAddr().Port(), port);
    EXPECT_EQ(server.last->localAddr().Port(), port);
    EXPECT_EQ(client.connectionCount(), 1u);
}

TEST(PollerTest, DeclinedConnectionIsClosedAndLeavesNothingBehind) {
    Poller poller;
    RecordingClient server(&poller);
    server.decline = true;
    uint16_t port = server.listen();
    BlockingPeer peer(port);
    ASSERT_TRUE(peer.connected);
    // A declined connection is closed by the poller, so the peer reads end of file.
    EXPECT_TRUE(pumpUntil(poller, [&] { return peerSeesEof(peer.fd); }));
    EXPECT_EQ(server.accepted, 0);
    EXPECT_EQ(server.connectionCount(), 0u);
}

// A stream socket made elsewhere (one end of a socketpair) becomes the
// client's connection exactly as an accepted one does: initialized, its
// commands dispatched and answered, and deleted once the peer goes.
TEST(PollerTest, AdoptedStreamSocketIsServedLikeAnAcceptedConnection) {
    Poller poller;
    RecordingClient client(&poller);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // AddConnection initializes the connection at once, before any pass of the loop.
    ASSERT_TRUE(poller.AddConnection(fds[0], &client));
    ASSERT_NE(client.last, nullptr);
    EXPECT_EQ(client.last->initialized, 1);

    const std::string request = "echo hi\n";
    ASSERT_EQ(::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    ASSERT_TRUE(pumpUntil(poller, [&] {
        char buffer[64];
        const ssize_t got = ::recv(fds[1], buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0)
            answer.append(buffer, static_cast<size_t>(got));
        return answer == request;
    }));

    ::close(fds[1]);
    ASSERT_TRUE(pumpUntil(poller, [&] { return client.connectionCount() == 0; }));
    ASSERT_EQ(client.deleted.size(), 1u);
    EXPECT_EQ(client.deleted[0].reason, "Disconnect");
    // The command is recorded without its trailing newline.
    EXPECT_EQ(client.deleted[0].commands, std::vector<std::string>{"echo hi"});
}

TEST(PollerTest, DeclinedAdoptedSocketIsClosed) {
    Poller poller;
    RecordingClient client(&poller);
    client.decline = true;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Declining makes AddConnection return false; the socket is closed later from the loop, not at
    // once.
    EXPECT_FALSE(poller.AddConnection(fds[0], &client));
    // libevent closes a freed bufferevent's socket from its loop.
    EXPECT_TRUE(pumpUntil(poller, [&] { return peerSeesEof(fds[1]); }));
    EXPECT_EQ(client.connectionCount(), 0u);
    ::close(fds[1]);
}

namespace {

// Records how many connections its client had accepted when it ran.
class AcceptCountTask : public Poller::Task {
public:
    AcceptCountTask(const RecordingClient& aClient, int& aSeen) : client(aClient), seen(aSeen) {}
    void run() override { seen = client.accepted; }

    const RecordingClient& client;
    int& seen;
};

// Posts that task at its first accept.
class FirstAcceptPostsClient : public RecordingClient {
public:
    using RecordingClient::RecordingClient;
    // Only on the first accept does this post a task that records the accept count when it runs,
    // which shows how many accepts were taken in that turn.
    Socket* InitConnection(bufferevent* bev) override {
        if (accepted == 0)
            _poller->addTask(new AcceptCountTask(*this, acceptedWhenTaskRan));
        return RecordingClient::InitConnection(bev);
    }
    int acceptedWhenTaskRan = -1;
};

} // namespace

// A full listen queue is not taken in one go: work that became due at the
// first accept runs after a turn of them, and the rest are accepted after.
TEST(PollerTest, AFullListenQueueIsAcceptedInTurnsWithOtherWorkBetween) {
    const int waiting = 120; // within the listen queue's 128
    Poller poller;
    FirstAcceptPostsClient client(&poller);
    const uint16_t port = client.listen();
    ASSERT_NE(port, 0);
    std::vector<int> peers;
    for (int i = 0; i < waiting; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(LOOPBACK);
        to.sin_port = htons(port);
        // Each blocking connect completes through the kernel's listen queue before the loop has
        // accepted anything.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0) << "connection " << i;
        peers.push_back(fd);
    }
    struct Done {
        FirstAcceptPostsClient& client;
        Poller& poller;
        int expected;
    } done{client, poller, waiting};
    // Every 1 ms, ends the loop once all waiting connections are accepted.
    event* check = poller.timerAdd(timeval{0, 1000}, [](evutil_socket_t, short, void* arg) {
        auto* d = static_cast<Done*>(arg);
        if (d->client.accepted == d->expected)
            d->poller.Exit(nullptr);
    }, &done);
    timeval limit{10, 0};
    // Bounds the run to 10 s if the accepts never all arrive.
    poller.Exit(&limit);
    poller.Run();
    poller.timerDel(check);
    EXPECT_EQ(client.accepted, waiting);
    // The task ran after at least one and at most 64 accepts, so the queue was not all taken
    // before other work could run.
    EXPECT_GT(client.acceptedWhenTaskRan, 0);
    EXPECT_LE(client.acceptedWhenTaskRan, 64);
    for (int fd : peers)
        ::close(fd);
}
