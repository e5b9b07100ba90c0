#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/time.h>

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

class ClientBase;
class LookupThread;
class Socket;
class TCPBufferedSocket;
class UDPBufferedSocket;

// Deleters that let unique_ptr own libevent objects.
struct EventBaseFree {
    void operator()(event_base* base) const { event_base_free(base); }
};
struct EventFree {
    void operator()(event* ev) const { event_free(ev); }
};
struct BufferEventFree {
    void operator()(bufferevent* bev) const { bufferevent_free(bev); }
};
struct ListenerFree {
    void operator()(evconnlistener* listener) const { evconnlistener_free(listener); }
};
using EventBasePtr = std::unique_ptr<event_base, EventBaseFree>;
using EventPtr = std::unique_ptr<event, EventFree>;
using BufferEventPtr = std::unique_ptr<bufferevent, BufferEventFree>;
using ListenerPtr = std::unique_ptr<evconnlistener, ListenerFree>;

// The single-threaded event loop over one libevent base: TCP and UDP
// listeners, outgoing connections, repeating timers, one-shot time-outs and
// tasks posted from other threads.
//
// Threads: a Poller and everything it dispatches belong to the thread that
// runs it. Other threads may call only Exit and addTask; both are safe while
// the loop runs and wake a loop that waits for events. Every other operation
// is called on the loop's thread, or before that thread runs the loop.
//
// Ownership: the Poller owns its listeners, the buffered events of outgoing
// connections until they complete, its timers and time-outs (until
// timerDel/timeoutDel) and the tasks posted to it (until they have run).
// Whatever is still held at destruction is released then, and clean-up
// libevent still has queued (for connections freed after the loop's last
// pass) runs before the base goes. Connections belong to their clients.
//
// An exception that escapes a handler never unwinds through libevent: the
// loop breaks and Run rethrows it on the loop thread.
//
// libevent writes with writev, which raises SIGPIPE on a vanished peer; the
// first Poller therefore makes the process ignore SIGPIPE, unless the host
// has installed a handler of its own.
class Poller {
public:
    // A unit of work posted to a loop with addTask. The loop runs it on its
    // own thread and deletes it afterwards unless keepAfterRun is set.
    class Task {
    public:
        explicit Task(bool keepAfterRun = false) : keep(keepAfterRun) {}
        virtual ~Task() = default;
        virtual void run() = 0;
        bool keepAfterRun() const { return keep; }
        // True for a step of work that refers to other loops of the engine
        // run that posted it (see discardRunBoundTasks).
        virtual bool boundToRun() const { return false; }

    private:
        bool keep;
    };

    // Running out of descriptors refuses the waiting connection through a
    // spare descriptor; other temporary accept errors (and a missing spare)
    // pause a listener for this long.
    static constexpr long ACCEPT_PAUSE_MSEC = 1000;
    // An outgoing connect that has not completed by then ends in
    // ClientBase::ConnectionTimeout.
    static constexpr long CONNECT_TIMEOUT_SEC = 5;

    Poller();
    virtual ~Poller();

    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Gives the base that many priority levels (0 runs first). Call before
    // any event of the base is active.
    bool SetPriorityCount(int count);

    // Runs until Exit or Break, or until no event is left. May be called
    // again after it returned.
    virtual void Run();
    // Ends the loop at once, skipping the rest of this iteration's callbacks.
    virtual void Break();
    // Ends the loop after the delay (null: once this iteration's callbacks
    // have run). Safe from any thread. An Exit without delay made while the
    // loop is not running is remembered and ends the next Run at its first
    // pass; it leaves the base untouched, so SetPriorityCount still works.
    virtual void Exit(timeval* delay = nullptr);
    virtual void ReadyToWrite(Socket* socket);

    // Wall clock now.
    static timeval GetCurrentTime();
    // The loop's cached time of the current iteration (the real time outside
    // the loop's callbacks).
    timeval CurrentTime() const;
    timeval GetStartTime() const { return startTime; }

    // ip in host byte order (0: every interface), port 0: any free port.
    // Null when the socket cannot be bound or listened on.
    evconnlistener* AddTCPListener(uint32_t ip, uint16_t port, ClientBase* client);
    static int GetTCPListenerFd(evconnlistener* listener);
    void CloseTCPListener(evconnlistener* listener);

    // Binds a UDP socket and hands its read event to the client's Connected.
    // Returns the descriptor, or -1 (nothing left open).
    int AddUDPListener(int ip, uint16_t port, ClientBase* client);
    // The same for a datagram socket made elsewhere (one end of a
    // socketpair in the fuzz programs); the descriptor is taken over, and
    // closed on failure.
    int AddUDPSocket(int fd, ClientBase* client);

    // A connected stream socket made elsewhere becomes the client's
    // connection, as an accepted one does; the descriptor is taken over,
    // and closed on failure. The fuzz programs feed connections through
    // one end of a socketpair this way.
    bool AddConnection(evutil_socket_t fd, ClientBase* client);

    // Starts a connection to host:port. A dotted IPv4 address connects at
    // once. A name is looked up on the look-up thread (HostNameService), so
    // a resolver that does not answer never holds up the loop; the connect
    // to its first IPv4 address starts on the loop thread once it is known,
    // and a name that does not resolve (or a connect that cannot start after
    // it) reaches the client as ConnectNotStarted. False when nothing could
    // be started; the outcome of a started one reaches the client later.
    bool Connect(const std::string& host, uint16_t port, const char* bindAddr, ClientBase* client);
    bufferevent* Connect(int ip, uint16_t port, const char* bindAddr, ClientBase* client);
    // Drops a connect Connect started that has not completed: its socket
    // closes and the client hears nothing of it.
    void cancelConnect(bufferevent* bev);
    // Look-ups of names whose connect has not started yet.
    size_t pendingLookups() const { return lookingUp.size(); }

    // Release a connection's transport (closing its socket); only
    // ClientBase::DeleteConnection calls them, then deletes the object.
    void DeleteConnection(TCPBufferedSocket* socket);
    void DeleteConnection(UDPBufferedSocket* socket);

    // Closes a descriptor whose events on this loop have just been deleted.
    // The base hands epoll the changes of a pass at its next wait
    // (libevent's change list), and that deletion goes by number: a number
    // given up before would by then name whatever another thread has opened
    // meanwhile (the sync thread opens and closes files all the time). The
    // file goes at once (a peer sees the end, a port is free again); the
    // number is kept, on /dev/null, until the second pass after this call
    // or until the Poller goes.
    void closeWatched(evutil_socket_t fd);
    // Frees a bufferevent of this loop at once (its events go with it, a
    // connect under way too) and closes its socket through closeWatched,
    // not through libevent's clean-up of the bufferevent, which may run
    // before the next wait.
    void releaseBufferEvent(bufferevent* bev);

    // A repeating timer at priority 0; null when it cannot be added.
    event* timerAdd(const timeval& interval, event_callback_fn callback, void* arg);
    void timerDel(event* timer);
    // A one-shot time-out at priority 0; null when it cannot be added.
    // timeoutDel cancels a pending one and is also how its owner releases
    // one that has fired (it may be called from the time-out's callback).
    event* timeoutAdd(const timeval& delay, event_callback_fn callback, void* arg);
    void timeoutDel(event* timeout);

    // Posts a task; the loop runs it at priority 0 on its own thread. Safe
    // from any thread. Null is ignored.
    void addTask(Task* task);
    // Takes the tasks bound to a run out of the queue, without running
    // them, and deletes those not kept after their run; the others stay
    // queued in their order. Loop thread, while the loop is not running: a
    // loop that runs again after its engine run ended must not run steps
    // that refer to that run's other loops, which are gone.
    void discardRunBoundTasks();

    // Drops every pending connect and name look-up of this client; none of
    // them calls it back any more.
    void cancelConnects(ClientBase* client);
    // cancelConnects, and drops the client's listeners too; ClientBase's
    // destructor calls it.
    void forgetClient(ClientBase* client);

    event_base* getBase() const { return base.get(); }

private:
    struct Listener;
    struct PendingConnect;
    struct PendingLookup;
    struct Timer;

    static void on_accept(evconnlistener* listener, evutil_socket_t fd, sockaddr* addr, int len, void* arg);
    static void on_accept_error(evconnlistener* listener, void* arg);
    static void on_accept_resume(evutil_socket_t fd, short events, void* arg);
    bool refuseWithSpare(evconnlistener* listener);
    static void udp_event_cb(evutil_socket_t fd, short events, void* arg);
    static void on_connect(bufferevent* bev, short events, void* arg);
    static void on_read(bufferevent* bev, void* arg);
    static void on_write(bufferevent* bev, void* arg);
    static void on_error(bufferevent* bev, short events, void* arg);
    // A write-side end that was only a full socket (see Poller.cpp).
    static bool fileSendResumes(bufferevent* bev, short events);
    static void taskCallBack(evutil_socket_t fd, short events, void* arg);
    static void timerCallBack(evutil_socket_t fd, short events, void* arg);
    static void keptNumbersCallBack(evutil_socket_t fd, short events, void* arg);
    void giveUpKeptNumbers();
    static void closeAll(std::vector<evutil_socket_t>& descriptors);

    // Runs a handler so that an exception stops this loop instead of
    // unwinding through libevent.
    template <class F>
    static void guarded(F&& handler);
    void captureException(std::exception_ptr error);

    static void startConnection(bufferevent* bev, ClientBase* client);
    void lookedUp(uint64_t id, bool found, uint32_t ip);
    void runTasks();
    void finishDeferredWork();
    event* addTimerEvent(const timeval& delay, short flags, event_callback_fn callback, void* arg);
    void releaseTimerEvent(event* ev);

    EventBasePtr base;
    timeval startTime;

    EventPtr taskEvent;
    std::mutex taskMutex;
    std::vector<Task*> tasks; // guarded by taskMutex

    std::map<evconnlistener*, std::unique_ptr<Listener>> listeners;
    std::map<bufferevent*, std::unique_ptr<PendingConnect>> connecting;
    std::map<event*, std::unique_ptr<Timer>> timers; // timers and time-outs alike
    std::map<uint64_t, PendingLookup> lookingUp;      // by look-up id
    std::unique_ptr<LookupThread> lookups;            // started with the first name

    std::exception_ptr pendingException;

    // Numbers kept after their close (closeWatched), on a one-shot time-out
    // of no delay: it fires only after the next pass's wait, and each run
    // gives up what was already kept at its previous run (a wait has passed
    // since) and moves the newer ones up.
    EventPtr keptNumbersTimer;
    std::vector<evutil_socket_t> keptSinceLastRun;
    std::vector<evutil_socket_t> keptBeforeLastRun;

    // Held open so that a listener out of descriptors can still accept and
    // close a waiting connection (refuseWithSpare); -1 while given up.
    int spareFd = -1;

    // Whether Run is inside the base's loop, and an Exit that came while it
    // was not; Exit may come from any thread.
    std::mutex loopStateMutex;
    bool looping = false;       // guarded by loopStateMutex
    bool exitRequested = false; // guarded by loopStateMutex
};
