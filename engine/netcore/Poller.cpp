#include "netcore/Poller.h"

#include <algorithm>

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/thread.h>

#include "netcore/ClientBase.h"
#include "netcore/HostNameService.h"
#include "netcore/LookupThread.h"
#include "netcore/NetworkAddr.h"
#include "netcore/TCPBufferedSocket.h"
#include "netcore/UDPBufferedSocket.h"

struct Poller::Listener {
    // The listening socket is closed through closeWatched.
    ~Listener() {
        if (!listener)
            return;
        const evutil_socket_t fd = evconnlistener_get_fd(listener.get());
        listener.reset();
        poller->closeWatched(fd);
    }

    Poller* poller;
    ClientBase* client;
    ListenerPtr listener;
    EventPtr resumeTimer;     // armed while a temporary accept error or a turn's end pauses us
    bool errorShown = false; // the last accept failed and was reported
    int acceptedThisTurn = 0; // since the listener last paused

    // Stops accepting until the pause has passed; false when no timer
    // could be had.
    bool pause(const timeval& delay) {
        if (!resumeTimer)
            resumeTimer.reset(evtimer_new(evconnlistener_get_base(listener.get()), &Poller::on_accept_resume, this));
        if (!resumeTimer)
            return false;
        evconnlistener_disable(listener.get());
        event_add(resumeTimer.get(), &delay);
        return true;
    }
};

// The owner's callback, called through timerCallBack so that its
// exceptions stop the loop instead of unwinding through libevent.
struct Poller::Timer {
    EventPtr ev;
    event_callback_fn callback;
    void* arg;
};

struct Poller::PendingConnect {
    ~PendingConnect() {
        if (bev)
            poller->releaseBufferEvent(bev.release());
    }

    Poller* poller;
    ClientBase* client;
    BufferEventPtr bev;
};

// A connect by name waiting for its address.
struct Poller::PendingLookup {
    ClientBase* client;
    std::string host;
    uint16_t port;
    bool bind;
    std::string bindAddr;
};

namespace {

// The loop each thread is running, so that a handler's exception can stop
// the right loop.
thread_local Poller* runningPoller = nullptr;

void initialiseProcessOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Exit and addTask come from other threads, so every base must be
        // created lock-aware and notifiable.
        evthread_use_pthreads();
        // libevent writes with writev, which raises SIGPIPE when the peer
        // has gone; the error must reach the connection as EPIPE instead.
        // A handler the host installed itself is left alone.
        struct sigaction current;
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            signal(SIGPIPE, SIG_IGN);
    });
}

// libevent's listener accepts until the backlog is empty, and a local
// process can refill it as fast as it is emptied: after this many accepts
// the listener rests for a moment. Resting only until the next pass is not
// enough: the loop runs only its most urgent level of active events each
// pass, and a listener (level 2) that is ready again at every other pass
// would starve the transfers (level 4) for as long as the flood lasts.
// The numbers of sockets closed meanwhile (closeWatched) are given up in
// the rest too.
const int ACCEPTS_PER_TURN = 64;
const suseconds_t ACCEPT_REST_USEC = 10 * 1000;

// Failures that pass once descriptors or memory are free again; the
// listener pauses instead of ending the loop.
bool isTemporaryAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == ECONNABORTED;
}

// One line per run of accept failures: the error, then what the loop does.
void reportAcceptError(int error, const char* outcome) {
    std::fprintf(stderr, "Got an error %d (%s) on the listener. %s\n", error,
                 evutil_socket_error_to_string(error), outcome);
}

sockaddr_in ipv4Address(uint32_t ip, uint16_t port) {
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(ip);
    sin.sin_port = htons(port);
    return sin;
}

// Changes to a descriptor's events within one loop pass reach epoll as one
// call at the next wait: a short connection (a "/play" range) otherwise pays
// a call for each enable and disable of its reading and writing. The loop
// never watches a duplicated descriptor, which the change list would get
// wrong (duplicated file descriptors of uploads are never watched).
//
// One pass runs every active callback of the level it serves; hundreds of
// peer connections made writable at once (uploads filling their sockets, a
// copy of up to a few MiB each into the kernel) would so hold back the
// local API for up to a second. From level BOUNDED_PASS_LEVEL down, a pass
// looks for new events once it has run for BOUNDED_PASS_USEC, and the
// levels above it go first.
const int BOUNDED_PASS_LEVEL = 2;
const suseconds_t BOUNDED_PASS_USEC = 10000;

event_base* newBase() {
    event_config* config = event_config_new();
    event_base* made = nullptr;
    if (config) {
        event_config_set_flag(config, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
        const timeval boundedPass{0, BOUNDED_PASS_USEC};
        event_config_set_max_dispatch_interval(config, &boundedPass, -1, BOUNDED_PASS_LEVEL);
        made = event_base_new_with_config(config);
        event_config_free(config);
    }
    return made ? made : event_base_new();
}

} // namespace

template <class F>
void Poller::guarded(F&& handler) {
    try {
        handler();
    } catch (...) {
        if (runningPoller)
            runningPoller->captureException(std::current_exception());
        else
            std::terminate(); // a callback outside Run: nothing can take it
    }
}

void Poller::captureException(std::exception_ptr error) {
    if (!pendingException)
        pendingException = error;
    event_base_loopbreak(base.get());
}

Poller::Poller() {
    initialiseProcessOnce();
    base.reset(newBase());
    assert(base && "event_base_new");
    startTime = GetCurrentTime();
    taskEvent.reset(event_new(base.get(), -1, 0, &Poller::taskCallBack, this));
    event_priority_set(taskEvent.get(), 0);
    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Poller::~Poller() {
    // Everything that refers to the base goes before it; the look-up thread
    // first, so that it posts nothing more.
    lookups.reset();
    lookingUp.clear();
    listeners.clear();
    connecting.clear();
    timers.clear();
    taskEvent.reset();
    std::vector<Task*> pending;
    {
        std::lock_guard<std::mutex> lock(taskMutex);
        pending.swap(tasks);
    }
    for (Task* task : pending)
        if (!task->keepAfterRun())
            delete task;
    finishDeferredWork();
    keptNumbersTimer.reset();
    // epoll goes with the base: no deletion can come any more.
    base.reset();
    closeAll(keptBeforeLastRun);
    closeAll(keptSinceLastRun);
    if (spareFd >= 0)
        ::close(spareFd);
}

// A bufferevent with a deferred callback queued (a triggered read or write,
// or any callback of one made with BEV_OPT_DEFER_CALLBACKS) holds a
// reference that only that callback drops. Freeing such a bufferevent after
// the loop's last pass leaves it alive, and event_base_free cancels the
// queued callback without dropping the reference: the bufferevent and its
// buffers leak. Running what is queued before the base goes lets libevent
// finish freeing them. By now this Poller's own events are gone and every
// client (with its connections) has been destroyed, so what runs here is
// libevent's own clean-up, not a handler of ours.
void Poller::finishDeferredWork() {
    Poller* outer = runningPoller;
    runningPoller = this;
    // A non-blocking loop keeps making passes while callbacks are queued;
    // it is repeated only when a pending exit cut it short, and the bound
    // guards against a callback that keeps queueing more.
    const int maxLoops = 16;
    for (int loop = 0; loop < maxLoops && event_base_get_num_events(base.get(), EVENT_BASE_COUNT_ACTIVE) > 0; ++loop)
        event_base_loop(base.get(), EVLOOP_NONBLOCK);
    runningPoller = outer;
    pendingException = nullptr; // a destructor has nobody to hand it to
}

bool Poller::SetPriorityCount(int count) {
    return event_base_priority_init(base.get(), count) == 0;
}

void Poller::Run() {
    {
        std::lock_guard<std::mutex> lock(loopStateMutex);
        looping = true;
        // The loop resets its exit flag when it starts; an exit event queued
        // now is one it cannot miss.
        if (exitRequested)
            event_base_loopexit(base.get(), nullptr);
        exitRequested = false;
    }
    Poller* outer = runningPoller;
    runningPoller = this;
    event_base_loop(base.get(), 0);
    runningPoller = outer;
    {
        std::lock_guard<std::mutex> lock(loopStateMutex);
        looping = false;
    }
    if (pendingException) {
        std::exception_ptr error = pendingException;
        pendingException = nullptr;
        std::rethrow_exception(error);
    }
}

void Poller::Break() {
    event_base_loopbreak(base.get());
}

void Poller::Exit(timeval* delay) {
    std::lock_guard<std::mutex> lock(loopStateMutex);
    // libevent would queue an active exit event at once, and a base with an
    // active event refuses event_base_priority_init until a loop has run it.
    if (!delay && !looping) {
        exitRequested = true;
        return;
    }
    event_base_loopexit(base.get(), delay);
}

void Poller::ReadyToWrite(Socket*) {}

timeval Poller::GetCurrentTime() {
    timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

timeval Poller::CurrentTime() const {
    timeval now;
    event_base_gettimeofday_cached(base.get(), &now);
    return now;
}

// ---------------------------------------------------------------- listeners

evconnlistener* Poller::AddTCPListener(uint32_t ip, uint16_t port, ClientBase* client) {
    auto entry = std::make_unique<Listener>();
    entry->poller = this;
    entry->client = client;
    sockaddr_in sin = ipv4Address(ip, port);
    // The socket is closed by the entry (closeWatched), not by the
    // listener's release.
    entry->listener.reset(evconnlistener_new_bind(base.get(), &Poller::on_accept, entry.get(),
                                                  LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC, -1,
                                                  reinterpret_cast<sockaddr*>(&sin), sizeof(sin)));
    if (!entry->listener)
        return nullptr;
    evconnlistener_set_error_cb(entry->listener.get(), &Poller::on_accept_error);
    evconnlistener* listener = entry->listener.get();
    listeners[listener] = std::move(entry);
    return listener;
}

int Poller::GetTCPListenerFd(evconnlistener* listener) {
    return listener ? evconnlistener_get_fd(listener) : -1;
}

void Poller::CloseTCPListener(evconnlistener* listener) {
    listeners.erase(listener);
}

void Poller::on_accept(evconnlistener* listener, evutil_socket_t fd, sockaddr*, int, void* arg) {
    // The client may close this listener from inside Connected.
    auto* entry = static_cast<Listener*>(arg);
    ClientBase* client = entry->client;
    Poller* poller = entry->poller;
    entry->errorShown = false;
    guarded([&] { poller->AddConnection(fd, client); });
    // The client may have closed the listener (and its entry) meanwhile.
    auto still = poller->listeners.find(listener);
    if (still != poller->listeners.end() && ++still->second->acceptedThisTurn >= ACCEPTS_PER_TURN)
        still->second->pause(timeval{0, ACCEPT_REST_USEC});
}

bool Poller::AddConnection(evutil_socket_t fd, ClientBase* client) {
    if (evutil_make_socket_nonblocking(fd) != 0) {
        evutil_closesocket(fd);
        return false;
    }
    bufferevent* bev = bufferevent_socket_new(base.get(), fd, BEV_OPT_CLOSE_ON_FREE);
    if (!bev) {
        evutil_closesocket(fd);
        return false;
    }
    if (!client->Connected(bev)) {
        // libevent closes a freed bufferevent's socket only when the loop
        // next runs its finalizers. A listener accepts many connections in
        // one callback, so a flood of refused peers would hold every
        // descriptor until then (and the local API's next accept would
        // fail): the refused socket is closed here, at once.
        bufferevent_setfd(bev, -1);
        evutil_closesocket(fd);
        bufferevent_free(bev);
        return false;
    }
    startConnection(bev, client);
    return true;
}

void Poller::on_accept_error(evconnlistener* listener, void* arg) {
    auto* entry = static_cast<Listener*>(arg);
    const int error = EVUTIL_SOCKET_ERROR();
    // Shown once per run of failures: a flood of connections while out of
    // descriptors would otherwise print a line for each. The line says what
    // the loop does about it; only an error that is not temporary ends it.
    const bool firstOfRun = !entry->errorShown;
    entry->errorShown = true;
    if (!isTemporaryAcceptError(error)) {
        if (firstOfRun)
            reportAcceptError(error, "Shutting down.");
        event_base_loopexit(evconnlistener_get_base(listener), nullptr);
        return;
    }
    if ((error == EMFILE || error == ENFILE) && entry->poller->refuseWithSpare(listener)) {
        if (firstOfRun)
            reportAcceptError(error, "The waiting connection is refused; still listening.");
        return;
    }
    // Out of memory, or no spare descriptor: the pending connection stays in
    // the backlog and would wake us again at once, so stop accepting for a
    // while instead of spinning, and keep serving everything else.
    timeval pause{ACCEPT_PAUSE_MSEC / 1000, (ACCEPT_PAUSE_MSEC % 1000) * 1000};
    if (!entry->pause(pause)) {
        if (firstOfRun)
            reportAcceptError(error, "Accepting again at once; still listening.");
        return;
    }
    if (firstOfRun) {
        char outcome[96];
        std::snprintf(outcome, sizeof(outcome),
                      "Accepting again in %ld ms; everything else is still served.",
                      ACCEPT_PAUSE_MSEC);
        reportAcceptError(error, outcome);
    }
}

// Out of descriptors: the spare one is given up for a moment to accept the
// waiting connection and close it at once. The peer learns at once that it
// was refused, and the listener neither spins on the connection nor stops.
bool Poller::refuseWithSpare(evconnlistener* listener) {
    if (spareFd < 0)
        return false;
    ::close(spareFd);
    const int fd = ::accept4(evconnlistener_get_fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    const bool handled = fd >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    if (fd >= 0)
        ::close(fd);
    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return handled;
}

void Poller::on_accept_resume(evutil_socket_t, short, void* arg) {
    auto* entry = static_cast<Listener*>(arg);
    entry->acceptedThisTurn = 0;
    evconnlistener_enable(entry->listener.get());
}

// ---------------------------------------------------------------------- UDP

int Poller::AddUDPListener(int ip, uint16_t port, ClientBase* client) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sin = ipv4Address(static_cast<uint32_t>(ip), port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        ::close(fd);
        return -1;
    }
    return AddUDPSocket(fd, client);
}

int Poller::AddUDPSocket(int fd, ClientBase* client) {
    if (evutil_make_socket_nonblocking(fd) != 0) {
        ::close(fd);
        return -1;
    }
    event* ev = event_new(base.get(), fd, EV_READ | EV_PERSIST, &Poller::udp_event_cb, client);
    if (!ev) {
        ::close(fd);
        return -1;
    }
    if (event_add(ev, nullptr) != 0 || !client->Connected(ev)) {
        event_free(ev);
        ::close(fd);
        return -1;
    }
    return fd;
}

void Poller::udp_event_cb(evutil_socket_t fd, short events, void* arg) {
    if (!(events & EV_READ))
        return;
    auto* client = static_cast<ClientBase*>(arg);
    guarded([&] {
        Socket* sock = client->GetClient(fd);
        if (auto* udp = dynamic_cast<UDPBufferedSocket*>(sock))
            udp->DataAvailable();
    });
}

// ---------------------------------------------------------------- connects

bool Poller::Connect(const std::string& host, uint16_t port, const char* bindAddr, ClientBase* client) {
    in_addr numeric;
    if (inet_pton(AF_INET, host.c_str(), &numeric) == 1)
        return Connect(static_cast<int>(ntohl(numeric.s_addr)), port, bindAddr, client) != nullptr;
    if (host.empty())
        return false;
    if (!lookups)
        lookups = std::make_unique<LookupThread>(*this);
    // The work runs on the look-up thread and may outlive this loop: it
    // holds only its own copies and the shared result.
    struct Result {
        bool found = false;
        uint32_t ip = 0;
    };
    auto result = std::make_shared<Result>();
    HostNameService& service = HostNameService::standard();
    auto id = std::make_shared<LookupThread::Id>(0);
    *id = lookups->post([result, &service, host] { result->found = service.lookupIpv4(host, result->ip); },
                        [this, result, id] { lookedUp(*id, result->found, result->ip); });
    if (*id == 0)
        return false;
    lookingUp[*id] = PendingLookup{client, host, port, bindAddr != nullptr, bindAddr ? bindAddr : ""};
    return true;
}

// Loop thread, from the look-up's delivery. The client hears of a failure
// only here, never from inside its own Connect call.
void Poller::lookedUp(uint64_t id, bool found, uint32_t ip) {
    auto entry = lookingUp.find(id);
    if (entry == lookingUp.end())
        return;
    const PendingLookup attempt = entry->second;
    lookingUp.erase(entry);
    guarded([&] {
        const char* bindAddr = attempt.bind ? attempt.bindAddr.c_str() : nullptr;
        if (!found || !Connect(static_cast<int>(ip), attempt.port, bindAddr, attempt.client))
            attempt.client->ConnectNotStarted(attempt.host);
    });
}

bufferevent* Poller::Connect(int ip, uint16_t port, const char* bindAddr, ClientBase* client) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    if (evutil_make_socket_nonblocking(fd) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto attempt = std::make_unique<PendingConnect>();
    attempt->poller = this;
    attempt->client = client;
    attempt->bev.reset(bufferevent_socket_new(base.get(), fd, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS));
    if (!attempt->bev) {
        ::close(fd);
        return nullptr;
    }
    bufferevent* bev = attempt->bev.get();
    bufferevent_setcb(bev, nullptr, nullptr, &Poller::on_connect, attempt.get());
    timeval limit{CONNECT_TIMEOUT_SEC, 0};
    bufferevent_set_timeouts(bev, &limit, &limit);
    if (bindAddr) {
        // Text that is no address would mean 255.255.255.255, which Linux
        // lets a TCP socket bind to; refuse it as the failed bind it stands for.
        NetworkAddr local(bindAddr, 0);
        sockaddr_in sin = ipv4Address(static_cast<uint32_t>(local.Ip()), 0);
        if (local.Ip() == -1)
            errno = EADDRNOTAVAIL;
        if (local.Ip() == -1 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
            perror("bind");
            return nullptr; // attempt frees the bufferevent and the socket
        }
    }
    sockaddr_in sin = ipv4Address(static_cast<uint32_t>(ip), port);
    if (bufferevent_socket_connect(bev, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0)
        return nullptr;
    connecting[bev] = std::move(attempt);
    return bev;
}

void Poller::on_connect(bufferevent* bev, short events, void* arg) {
    auto* attempt = static_cast<PendingConnect*>(arg);
    if (!(events & (BEV_EVENT_CONNECTED | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)))
        return;
    Poller* poller = attempt->poller;
    ClientBase* client = attempt->client;
    // From here on this callback owns the bufferevent; the attempt goes.
    auto found = poller->connecting.find(bev);
    if (found == poller->connecting.end())
        return;
    BufferEventPtr owned = std::move(found->second->bev);
    poller->connecting.erase(found);

    guarded([&] {
        if (events & BEV_EVENT_CONNECTED) {
            bufferevent_set_timeouts(bev, nullptr, nullptr);
            bufferevent_setcb(bev, nullptr, nullptr, nullptr, nullptr);
            // The connection object takes the bufferevent over.
            if (!client->Connected(owned.get()))
                return;
            owned.release();
            startConnection(bev, client);
        } else if (events & BEV_EVENT_ERROR) {
            client->ConnectFail(bev);
        } else {
            client->ConnectionTimeout(bev);
        }
    });
    if (owned)
        poller->releaseBufferEvent(owned.release());
}

void Poller::startConnection(bufferevent* bev, ClientBase* client) {
    bufferevent_set_timeouts(bev, nullptr, nullptr);
    bufferevent_setcb(bev, &Poller::on_read, &Poller::on_write, &Poller::on_error, client);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    TCPBufferedSocket* sock = client->GetConnection(bev);
    if (!sock)
        return;
    sock->Initialized();
}

// ------------------------------------------------------- connection traffic

void Poller::on_read(bufferevent* bev, void* arg) {
    auto* client = static_cast<ClientBase*>(arg);
    guarded([&] {
        TCPBufferedSocket* sock = client->GetConnection(bev);
        if (!sock)
            return;
        sock->applyPendingPriority();
        if (!sock->isForDel())
            sock->DataAvailable();
    });
}

void Poller::on_write(bufferevent* bev, void* arg) {
    auto* client = static_cast<ClientBase*>(arg);
    guarded([&] {
        if (TCPBufferedSocket* sock = client->GetConnection(bev)) {
            sock->applyPendingPriority();
            client->ReadyToWrite(sock);
        }
    });
}

// libevent 2.1 turns a send straight from a file (sendfile) that meets a
// full socket into a write of no bytes, and reports that as the end of the
// connection, just as it reports a file with nothing left under its range.
// Sending again here tells the two apart: a full socket refuses with EAGAIN,
// a file cut short gives nothing and no error. Looking at the socket's room
// instead cannot: a peer reading meanwhile (on another core, or while this
// thread waits for a CPU) makes room between libevent's send and the look,
// and a healthy stream would end cut short. True when the connection lives
// on; its writing then resumes.
bool Poller::fileSendResumes(bufferevent* bev, short events) {
    if ((events & (BEV_EVENT_WRITING | BEV_EVENT_EOF | BEV_EVENT_ERROR)) != (BEV_EVENT_WRITING | BEV_EVENT_EOF))
        return false;
    evbuffer* output = bufferevent_get_output(bev);
    if (evbuffer_get_length(output) == 0)
        return false;
    // The bufferevent keeps the front of its output frozen outside its own
    // write (as TCPBufferedSocket::pushOutput).
    evbuffer_unfreeze(output, 1);
    errno = 0;
    const int sent = evbuffer_write_atmost(output, bufferevent_getfd(bev), -1);
    const int error = errno;
    evbuffer_freeze(output, 1);
    const bool refused = error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
    if (sent <= 0 && !refused)
        return false;
    bufferevent_enable(bev, EV_WRITE);
    // The bufferevent tells of a drain only when it wrote the last bytes
    // itself.
    if (evbuffer_get_length(output) == 0)
        bufferevent_trigger(bev, EV_WRITE, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
    return true;
}

void Poller::on_error(bufferevent* bev, short events, void* arg) {
    if (!(events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)))
        return;
    if (fileSendResumes(bev, events))
        return;
    auto* client = static_cast<ClientBase*>(arg);
    guarded([&] {
        if (TCPBufferedSocket* sock = client->GetConnection(bev))
            client->Disconnected(sock);
    });
}

void Poller::DeleteConnection(TCPBufferedSocket* socket) {
    if (socket && socket->bev)
        releaseBufferEvent(socket->bev.release());
}

void Poller::DeleteConnection(UDPBufferedSocket* socket) {
    if (socket)
        socket->closeTransport();
}

// libevent's clean-up of a freed bufferevent closes its socket within the
// next pass, but for one freed inside a callback of its own level (a
// connection deleted from its own write or error event, a connect refused
// from its own callback) still in the same pass, before the wait that
// hands epoll the deletion of its events.
void Poller::releaseBufferEvent(bufferevent* bev) {
    const evutil_socket_t fd = bufferevent_getfd(bev);
    // Setting no socket deletes both events, the write event of a connect
    // under way too, and leaves the socket to us.
    bufferevent_setfd(bev, -1);
    bufferevent_free(bev);
    if (fd >= 0)
        closeWatched(fd);
}

void Poller::closeWatched(evutil_socket_t fd) {
    if (!keptNumbersTimer) {
        keptNumbersTimer.reset(evtimer_new(base.get(), &Poller::keptNumbersCallBack, this));
        if (keptNumbersTimer)
            event_priority_set(keptNumbersTimer.get(), 0);
    }
    if (!keptNumbersTimer) {
        ::close(fd); // out of memory: the number cannot be kept
        return;
    }
    // The file goes now, the number stays taken by /dev/null. Without the
    // spare descriptor (given up for a moment while out of descriptors) the
    // file stays until the number goes.
    if (spareFd >= 0)
        ::dup3(spareFd, fd, O_CLOEXEC);
    keptSinceLastRun.push_back(fd);
    const timeval noDelay{0, 0};
    if (!event_pending(keptNumbersTimer.get(), EV_TIMEOUT, nullptr))
        event_add(keptNumbersTimer.get(), &noDelay);
}

void Poller::keptNumbersCallBack(evutil_socket_t, short, void* arg) {
    static_cast<Poller*>(arg)->giveUpKeptNumbers();
}

void Poller::giveUpKeptNumbers() {
    closeAll(keptBeforeLastRun);
    keptBeforeLastRun.swap(keptSinceLastRun);
    const timeval noDelay{0, 0};
    if (!keptBeforeLastRun.empty())
        event_add(keptNumbersTimer.get(), &noDelay);
}

void Poller::closeAll(std::vector<evutil_socket_t>& descriptors) {
    for (const evutil_socket_t fd : descriptors)
        ::close(fd);
    descriptors.clear();
}

void Poller::cancelConnect(bufferevent* bev) {
    connecting.erase(bev);
}

void Poller::cancelConnects(ClientBase* client) {
    for (auto it = connecting.begin(); it != connecting.end();)
        it = (it->second->client == client) ? connecting.erase(it) : std::next(it);
    for (auto it = lookingUp.begin(); it != lookingUp.end();) {
        if (it->second.client != client) {
            ++it;
            continue;
        }
        lookups->cancel(it->first);
        it = lookingUp.erase(it);
    }
}

void Poller::forgetClient(ClientBase* client) {
    cancelConnects(client);
    for (auto it = listeners.begin(); it != listeners.end();)
        it = (it->second->client == client) ? listeners.erase(it) : std::next(it);
}

// --------------------------------------------------------- timers and tasks

event* Poller::addTimerEvent(const timeval& delay, short flags, event_callback_fn callback, void* arg) {
    auto timer = std::make_unique<Timer>();
    timer->callback = callback;
    timer->arg = arg;
    timer->ev.reset(event_new(base.get(), -1, flags, &Poller::timerCallBack, timer.get()));
    if (!timer->ev)
        return nullptr;
    event_priority_set(timer->ev.get(), 0);
    // The delay counts from now: the cached time of this loop pass is older
    // by however long the callbacks before this one took.
    event_base_update_cache_time(base.get());
    if (event_add(timer->ev.get(), &delay) != 0)
        return nullptr;
    event* raw = timer->ev.get();
    timers[raw] = std::move(timer);
    return raw;
}

void Poller::timerCallBack(evutil_socket_t fd, short events, void* arg) {
    // The callback may release its own timer; keep what we need.
    auto* timer = static_cast<Timer*>(arg);
    event_callback_fn callback = timer->callback;
    void* callbackArg = timer->arg;
    guarded([&] { callback(fd, events, callbackArg); });
}

void Poller::releaseTimerEvent(event* ev) {
    if (ev)
        timers.erase(ev);
}

event* Poller::timerAdd(const timeval& interval, event_callback_fn callback, void* arg) {
    return addTimerEvent(interval, EV_PERSIST, callback, arg);
}

void Poller::timerDel(event* timer) {
    releaseTimerEvent(timer);
}

event* Poller::timeoutAdd(const timeval& delay, event_callback_fn callback, void* arg) {
    return addTimerEvent(delay, 0, callback, arg);
}

void Poller::timeoutDel(event* timeout) {
    releaseTimerEvent(timeout);
}

void Poller::addTask(Task* task) {
    if (!task)
        return;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(taskMutex);
        wake = tasks.empty();
        tasks.push_back(task);
    }
    // One activation drains the whole queue; a task queued after the loop
    // swapped the queue out finds it empty and activates again.
    if (wake)
        event_active(taskEvent.get(), EV_TIMEOUT, 0);
}

void Poller::discardRunBoundTasks() {
    std::vector<Task*> bound;
    {
        std::lock_guard<std::mutex> lock(taskMutex);
        auto firstBound = std::stable_partition(tasks.begin(), tasks.end(),
                                                [](const Task* task) { return !task->boundToRun(); });
        bound.assign(firstBound, tasks.end());
        tasks.erase(firstBound, tasks.end());
    }
    for (Task* task : bound)
        if (!task->keepAfterRun())
            delete task;
}

void Poller::taskCallBack(evutil_socket_t, short, void* arg) {
    static_cast<Poller*>(arg)->runTasks();
}

void Poller::runTasks() {
    std::vector<Task*> batch;
    {
        std::lock_guard<std::mutex> lock(taskMutex);
        batch.swap(tasks);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        Task* task = batch[i];
        try {
            task->run();
        } catch (...) {
            if (!task->keepAfterRun())
                delete task;
            // The loop stops; tasks not run yet stay queued for the next Run.
            {
                std::lock_guard<std::mutex> lock(taskMutex);
                tasks.insert(tasks.begin(), batch.begin() + i + 1, batch.end());
                if (!tasks.empty())
                    event_active(taskEvent.get(), EV_TIMEOUT, 0);
            }
            captureException(std::current_exception());
            return;
        }
        if (!task->keepAfterRun())
            delete task;
    }
}
