#include "netcore/TCPBufferedSocket.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <event2/buffer.h>

namespace {

NetworkAddr peerAddress(int fd) {
    NetworkAddr addr("0.0.0.0", 0);
    sockaddr_in sin;
    socklen_t len = sizeof(sin);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0 && sin.sin_family == AF_INET) {
        addr.Ip(static_cast<int>(ntohl(sin.sin_addr.s_addr)));
        addr.Port(ntohs(sin.sin_port));
    }
    return addr;
}

// Releases a command record however its handler ends.
struct CommandHolder {
    IParser::ParsedCommandBase* command;
    ~CommandHolder() { IParser::Free(command); }
};

} // namespace

const char* const TCPBufferedSocket::TOO_MUCH_INPUT = "Too much unparsed input";

TCPBufferedSocket::TCPBufferedSocket(bufferevent* aBev)
    : Socket(static_cast<int>(bufferevent_getfd(aBev))), remote(peerAddress(bufferevent_getfd(aBev))), bev(aBev) {
    // The loop hands us at most READ_CHUNK per readable event; letting the
    // bufferevent read no more than that keeps its own input from piling up.
    bufferevent_set_max_single_read(bev.get(), readChunk);
}

TCPBufferedSocket::~TCPBufferedSocket() {
    if (bev && getPoller())
        getPoller()->releaseBufferEvent(bev.release());
}

bool TCPBufferedSocket::SetPriority(int priority) {
    if (!bev || priority < 0 || priority >= event_base_get_npriorities(bufferevent_get_base(bev.get())))
        return false;
    pendingPriority = priority;
    applyPendingPriority();
    return true;
}

void TCPBufferedSocket::applyPendingPriority() {
    if (pendingPriority >= 0 && bev && bufferevent_priority_set(bev.get(), pendingPriority) == 0)
        pendingPriority = -1;
}

void TCPBufferedSocket::EnableWrite() {
    if (!bev)
        return;
    bufferevent_enable(bev.get(), EV_WRITE);
    // libevent 2.1 calls the write callback only after it has written
    // something; with nothing queued the owner still expects ReadyToWrite.
    if (sendBufferSize() == 0)
        scheduleWriteCallback();
}

void TCPBufferedSocket::DisableRead() {
    if (bev)
        bufferevent_disable(bev.get(), EV_READ);
}

void TCPBufferedSocket::ResumeRead() {
    if (!bev || forDel)
        return;
    bufferevent_enable(bev.get(), EV_READ);
    if (inBufferLength() > 0)
        scheduleReadCallback();
}

bool TCPBufferedSocket::readsInput() const {
    return bev && (bufferevent_get_enabled(bev.get()) & EV_READ);
}

size_t TCPBufferedSocket::sendBufferSize() const {
    return bev ? evbuffer_get_length(bufferevent_get_output(bev.get())) : 0;
}

uint64_t TCPBufferedSocket::bytesTakenByPeer() const {
    int unacknowledged = 0;
    if (::ioctl(FD(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0)
        unacknowledged = 0;
    const uint64_t pending = sendBufferSize() + static_cast<uint64_t>(unacknowledged);
    return getBytesWritten() > pending ? getBytesWritten() - pending : 0;
}

size_t TCPBufferedSocket::bytesWaitingToBeRead() const {
    if (!bev)
        return 0;
    int queued = 0;
    if (::ioctl(FD(), FIONREAD, &queued) != 0 || queued < 0)
        queued = 0;
    return evbuffer_get_length(bufferevent_get_input(bev.get())) + static_cast<size_t>(queued);
}

const char* TCPBufferedSocket::inBufferPeek(size_t) {
    return inData.get() + inStart;
}

void TCPBufferedSocket::inBufferDrain(size_t length) {
    length = std::min(length, inBufferLength());
    if (length == 0)
        return;
    inStart += length;
    knownIncomplete = 0;
    incompleteFor = nullptr;
    if (inStart == inEnd)
        inStart = inEnd = 0;
}

void TCPBufferedSocket::setReadChunk(size_t bytes) {
    readChunk = std::min(std::max<size_t>(bytes, 1), MAX_READ_CHUNK);
    if (bev)
        bufferevent_set_max_single_read(bev.get(), readChunk);
}

void TCPBufferedSocket::setWriteChunk(size_t bytes) {
    if (bev)
        bufferevent_set_max_single_write(bev.get(), std::min(std::max(bytes, WRITE_CHUNK), MAX_WRITE_CHUNK));
}

bool TCPBufferedSocket::setNoDelay() {
    const int on = 1;
    return ::setsockopt(FD(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

bool TCPBufferedSocket::setSendBufferSize(int bytes) {
    return ::setsockopt(FD(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0;
}

long TCPBufferedSocket::WriteFileRange(int fd, uint64_t offset, uint64_t length) {
    if (!bev || fd < 0 || length == 0 || length > static_cast<uint64_t>(INT64_MAX) ||
        offset > static_cast<uint64_t>(INT64_MAX) - length)
        return -1;
    // The segment closes its own descriptor once the last byte is sent (or
    // the connection goes), whatever the file's owner does meanwhile.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return -1;
    evbuffer_file_segment* segment =
        evbuffer_file_segment_new(own, static_cast<ev_off_t>(offset), static_cast<ev_off_t>(length),
                                  EVBUF_FS_CLOSE_ON_FREE | EVBUF_FS_DISABLE_LOCKING);
    if (!segment) {
        ::close(own);
        return -1;
    }
    const int added = evbuffer_add_file_segment(bufferevent_get_output(bev.get()), segment, 0,
                                                static_cast<ev_off_t>(length));
    // The output holds its own reference while the range waits.
    evbuffer_file_segment_free(segment);
    if (added != 0)
        return -1;
    countWritten(length);
    return static_cast<long>(length);
}

long TCPBufferedSocket::WriteFrom(size_t length, const Filler& fill) {
    if (!bev || length == 0)
        return -1;
    evbuffer* output = bufferevent_get_output(bev.get());
    evbuffer_iovec room;
    if (evbuffer_reserve_space(output, static_cast<ev_ssize_t>(length), &room, 1) != 1)
        return -1;
    char* start = static_cast<char*>(room.iov_base);
    size_t filled = 0;
    while (filled < length) {
        const long got = fill(start + filled, length - filled);
        if (got <= 0)
            break;
        filled += std::min(static_cast<size_t>(got), length - filled);
    }
    room.iov_len = filled;
    if (evbuffer_commit_space(output, &room, 1) != 0)
        return -1;
    countWritten(filled);
    return static_cast<long>(filled);
}

namespace {

// The output's reference to a shared buffer; freed by libevent once the
// bytes have been sent or dropped.
void releaseSharedBytes(const void*, size_t, void* owner) {
    delete static_cast<std::shared_ptr<const void>*>(owner);
}

} // namespace

long TCPBufferedSocket::WriteShared(std::shared_ptr<const void> owner, const char* data, size_t length) {
    if (!bev || !owner || !data || length == 0)
        return -1;
    auto* reference = new std::shared_ptr<const void>(std::move(owner));
    if (evbuffer_add_reference(bufferevent_get_output(bev.get()), data, length, &releaseSharedBytes,
                               reference) != 0) {
        delete reference;
        return -1;
    }
    countWritten(length);
    return static_cast<long>(length);
}

void TCPBufferedSocket::discardOutput() {
    if (!bev)
        return;
    evbuffer* output = bufferevent_get_output(bev.get());
    // Frozen at the front outside the bufferevent's own write, as in
    // pushOutput.
    evbuffer_unfreeze(output, 1);
    evbuffer_drain(output, evbuffer_get_length(output));
    evbuffer_freeze(output, 1);
    EnableWrite();
}

void TCPBufferedSocket::pushOutput() {
    if (!bev)
        return;
    evbuffer* output = bufferevent_get_output(bev.get());
    if (evbuffer_get_length(output) == 0)
        return;
    // The bufferevent keeps the front of its output frozen so that only its
    // own write drains it; it thaws it just for that write, and so do we.
    // Each call writes memory or one file range; no progress means the
    // socket is full. Failures are left for the bufferevent's own write,
    // which reports them as usual.
    evbuffer_unfreeze(output, 1);
    while (evbuffer_get_length(output) > 0) {
        const size_t before = evbuffer_get_length(output);
        if (evbuffer_write_atmost(output, FD(), -1) <= 0 || evbuffer_get_length(output) == before)
            break;
    }
    evbuffer_freeze(output, 1);
    // The bufferevent tells of a drain only when it wrote the last bytes
    // itself.
    if (evbuffer_get_length(output) == 0)
        scheduleWriteCallback();
}

void TCPBufferedSocket::PrepareToDel(const std::string& reason) {
    if (forDel)
        return;
    forDel = true;
    deleteReason = reason;
    DisableRead();
    EnableWrite();
}

void TCPBufferedSocket::DataAvailable() {
    if (forDel || !bev)
        return;
    // Nothing new may still leave buffered input to parse (ResumeRead).
    if (!appendInput() && inBufferLength() == 0)
        return;
    dispatchInput();
    if (forDel || !bev)
        return;
    if (inBufferLength() > maxInput) {
        PrepareToDel(TOO_MUCH_INPUT);
        return;
    }
    // More than one chunk may have arrived; take the rest on the next pass
    // rather than now, so one busy peer cannot hold the loop.
    if (evbuffer_get_length(bufferevent_get_input(bev.get())) > 0)
        scheduleReadCallback();
}

bool TCPBufferedSocket::appendInput() {
    if (inCapacity - inEnd < readChunk) {
        size_t live = inEnd - inStart;
        if (inCapacity - live >= readChunk) {
            std::memmove(inData.get(), inData.get() + inStart, live);
        } else {
            size_t capacity = std::max(inCapacity * 2, live + readChunk);
            std::unique_ptr<char[]> grown(new char[capacity]);
            if (live)
                std::memcpy(grown.get(), inData.get() + inStart, live);
            inData = std::move(grown);
            inCapacity = capacity;
        }
        inStart = 0;
        inEnd = live;
    }
    long got = Read(inData.get() + inEnd, readChunk);
    if (got <= 0)
        return false;
    inEnd += static_cast<size_t>(got);
    return true;
}

void TCPBufferedSocket::dispatchInput() {
    while (!forDel && parser && inBufferLength() > 0) {
        IParser* current = parser;
        size_t length = inBufferLength();
        const char* data = inBufferPeek(length);
        if (!mayParse(current, data, length))
            return;
        IParser::ParsedCommandBase* command = nullptr;
        try {
            command = current->ParseNext(data, length);
        } catch (const IParser::Exception&) {
            knownIncomplete = length;
            incompleteFor = current;
            return;
        }
        CommandHolder holder{command};
        uint64_t consumed = command->length;
        try {
            Dispatch(command);
        } catch (const IParser::Exception&) {
            // The command stays at the front and is handled again with
            // whatever arrives next.
            return;
        } catch (...) {
            // Anything else ends the loop (Poller::Run rethrows it); the
            // command counts as handled so that a later run does not meet
            // it again.
            inBufferDrain(static_cast<size_t>(std::min<uint64_t>(consumed, length)));
            throw;
        }
        if (consumed == 0)
            return; // a parser that consumes nothing would spin here
        inBufferDrain(static_cast<size_t>(std::min<uint64_t>(consumed, length)));
    }
}

bool TCPBufferedSocket::mayParse(const IParser* current, const char* data, size_t length) {
    if (incompleteFor != current)
        return true;
    // Parsers keep no state: the same bytes give the same answer.
    if (length <= knownIncomplete)
        return false;
    if (current->MayHoldWholeCommand(data, length, knownIncomplete))
        return true;
    knownIncomplete = length;
    return false;
}

long TCPBufferedSocket::_read(void* buffer, unsigned long length) {
    if (!bev)
        return -1;
    size_t got = bufferevent_read(bev.get(), buffer, length);
    // libevent 2.1 reads at most 4096 bytes per socket read, which makes a
    // bulk transfer pay an event-loop pass per 4 KiB. A connection that asked
    // for larger chunks takes the rest straight from the socket; its
    // bufferevent input is empty at this point, so the byte order holds.
    // End of file and errors are left for the bufferevent to report.
    if (readChunk > READ_CHUNK && got < length && evbuffer_get_length(bufferevent_get_input(bev.get())) == 0 &&
        (bufferevent_get_enabled(bev.get()) & EV_READ)) {
        ssize_t more = ::recv(FD(), static_cast<char*>(buffer) + got, length - got, MSG_DONTWAIT);
        if (more > 0)
            got += static_cast<size_t>(more);
    }
    return static_cast<long>(got);
}

long TCPBufferedSocket::_write(void const* buffer, unsigned long length) {
    if (!bev || bufferevent_write(bev.get(), buffer, length) != 0)
        return -1;
    return static_cast<long>(length);
}

void TCPBufferedSocket::scheduleWriteCallback() {
    bufferevent_trigger(bev.get(), EV_WRITE, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
}

void TCPBufferedSocket::scheduleReadCallback() {
    bufferevent_trigger(bev.get(), EV_READ, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
}
