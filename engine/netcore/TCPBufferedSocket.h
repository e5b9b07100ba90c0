#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "netcore/NetworkAddr.h"
#include "netcore/Poller.h"
#include "netcore/Socket.h"

// A buffered TCP connection over a libevent bufferevent. It reads at most
// one chunk (READ_CHUNK unless the owner sets another bound) per readable
// event, appends it to its input buffer and runs its current parser over
// the input, one command after another, until the input holds no whole
// command. Input that stays unparsed beyond a cap closes the connection.
//
// Closing is deferred and idempotent: PrepareToDel marks the connection with
// a reason and stops reading; once the pending output has been written the
// client deletes it (ClientBase::ReadyToWrite). A marked connection gets no
// further command dispatch. Protocol classes derive from it, register their
// handlers and set their parser.
class TCPBufferedSocket : public Socket {
public:
    static constexpr size_t READ_CHUNK = 4096;
    static constexpr size_t MAX_READ_CHUNK = 1024 * 1024;
    // libevent writes at most this much queued memory per writable event.
    static constexpr size_t WRITE_CHUNK = 16384;
    static constexpr size_t MAX_WRITE_CHUNK = 16 * 1024 * 1024;
    // Default cap on input that does not yet hold a whole command; command
    // protocols never need more. Beyond it the connection is closed with
    // TOO_MUCH_INPUT as its reason.
    static constexpr size_t DEFAULT_MAX_INPUT = 64 * 1024;
    static const char* const TOO_MUCH_INPUT; // "Too much unparsed input"

    // Takes ownership of the bufferevent (released by
    // Poller::DeleteConnection, or at destruction at the latest, through the
    // owner's Poller: Poller::releaseBufferEvent).
    explicit TCPBufferedSocket(bufferevent* bev);
    ~TCPBufferedSocket() override;

    // Runs this connection's events at `priority`, a level of the loop
    // (false otherwise). libevent refuses a new level while one of the
    // events waits in the loop's queue; the level is then applied as soon
    // as the connection's next event comes.
    bool SetPriority(int priority);
    // Enables write events. With nothing queued, ReadyToWrite follows on the
    // next loop pass (never from inside the caller), so a writer that must
    // wait (speed limit) should arm a timer rather than spin here.
    void EnableWrite();
    void DisableRead();
    // Undoes DisableRead: reading starts again, and input already buffered
    // is handed to the current parser on the next loop pass, even when no
    // new byte arrives.
    void ResumeRead();
    // Reading is on: not held by DisableRead, and the socket still open.
    bool readsInput() const;
    // Bytes still queued for sending.
    size_t sendBufferSize() const;
    // Of all bytes queued since the connection opened, those the peer has
    // acknowledged: handed to the socket and no longer in the kernel's send
    // queue. Grows while the peer reads, however slowly; stops once its
    // receive buffer is full.
    uint64_t bytesTakenByPeer() const;
    // Bytes the peer sent that the connection has not read yet: those in
    // libevent's input buffer and those still in the kernel's receive
    // queue (one ioctl). Bytes that came in the loop turn of the accept
    // show only here.
    size_t bytesWaitingToBeRead() const;

    // The input buffer: bytes read but not yet consumed by a command.
    size_t inBufferLength() const { return inEnd - inStart; }
    // A contiguous view of the first `length` buffered bytes.
    const char* inBufferPeek(size_t length);
    void inBufferDrain(size_t length);

    void setMaxInputBuffer(size_t limit) { maxInput = limit; }
    size_t getMaxInputBuffer() const { return maxInput; }

    // Bytes taken per readable event (1 to MAX_READ_CHUNK). Every event
    // costs the loop a few system calls, so a connection that carries bulk
    // data (file pieces) reads in larger chunks than a command connection.
    void setReadChunk(size_t bytes);
    size_t getReadChunk() const { return readChunk; }

    // Most bytes of queued memory handed to the socket per writable event
    // (WRITE_CHUNK to MAX_WRITE_CHUNK). A connection that sends bulk data
    // raises it, for the same reason as the read chunk. File ranges queued
    // with WriteFileRange are not bound by it: the kernel takes of them what
    // the socket can hold.
    void setWriteChunk(size_t bytes);

    // Sends small segments at once instead of holding them until earlier
    // ones are acknowledged (TCP_NODELAY). For connections whose answers end
    // in a short last segment: without it that segment waits for the peer's
    // delayed acknowledgement, tens of milliseconds.
    bool setNoDelay();

    // Caps what the kernel queues for this socket (SO_SNDBUF; the kernel
    // counts its own overhead in it too), which otherwise grows up to
    // tcp_wmem's maximum for a peer that does not read.
    bool setSendBufferSize(int bytes);

    // Queues `length` bytes of the open file `fd` from `offset`. The kernel
    // sends them straight from the page cache (sendfile) when the output
    // reaches them, so they never pass through the engine's memory. They
    // must be in the file already and stay there until sent; the output
    // holds a descriptor of its own on the file, so the caller may close or
    // rename it meanwhile. Metered like Write. Returns the length, or -1
    // when nothing could be queued.
    long WriteFileRange(int fd, uint64_t offset, uint64_t length);

    // Lets `fill` put up to `length` bytes straight into the output, sparing
    // a copy through a buffer of the caller's. `fill` gets the free room
    // left and returns the bytes it put there; 0 or less ends the filling.
    // Metered like Write. Returns the bytes queued, or -1 when no room could
    // be had.
    typedef std::function<long(char* room, size_t length)> Filler;
    long WriteFrom(size_t length, const Filler& fill);

    // Queues `length` bytes at `data` by reference, without copying them:
    // `owner` keeps them alive until the output has sent or dropped them,
    // and is released then, on the loop thread. Many connections can so
    // send one buffer (a file list) while the engine holds it once. Metered
    // like Write. Returns the length, or -1 when nothing could be queued.
    long WriteShared(std::shared_ptr<const void> owner, const char* data, size_t length);

    // Drops whatever output is still queued (a closing connection whose
    // peer takes nothing); the usual drain follows, which deletes a
    // connection marked for deletion.
    void discardOutput();

    // Hands queued output to the socket now, as far as it takes it, instead
    // of on the next writable event; for an answer that is whole once queued
    // (a short range behind its header), which then leaves in one pass.
    // When the output drains, ReadyToWrite follows as after any drain.
    void pushOutput();

    // Marks the connection for deletion; the first reason given is kept.
    // A subclass may extend it (a deadline for the last output) and must
    // call this one.
    virtual void PrepareToDel(const std::string& reason);
    bool isForDel() const { return forDel; }
    const std::string& getDeleteReason() const { return deleteReason; }

    const NetworkAddr& remoteAddr() const { return remote; }
    bufferevent* getBufferEvent() const { return bev.get(); }

    void DataAvailable() override;

protected:
    long _read(void* buffer, unsigned long length) override;
    long _write(void const* buffer, unsigned long length) override;

    void setParser(IParser* aParser) {
        parser = aParser;
        incompleteFor = nullptr;
        knownIncomplete = 0;
    }
    IParser* getParser() const { return parser; }

    // The current parser, not owned; a subclass may swap it at any time,
    // also from inside a handler (the rest of the input then goes to the
    // new one).
    IParser* parser = nullptr;

private:
    friend class Poller;

    // Called by the loop before each of this connection's events.
    void applyPendingPriority();
    bool appendInput();
    void dispatchInput();
    // False when the input is already known to hold no whole command for
    // this parser and the new bytes cannot complete one.
    bool mayParse(const IParser* current, const char* data, size_t length);
    void scheduleWriteCallback();
    void scheduleReadCallback();

    NetworkAddr remote;
    BufferEventPtr bev;
    // Contiguous input: [inStart, inEnd) is unconsumed. Consumed bytes are
    // reclaimed when the next read needs the room, moving only live bytes.
    std::unique_ptr<char[]> inData;
    size_t inCapacity = 0;
    size_t inStart = 0;
    size_t inEnd = 0;
    size_t maxInput = DEFAULT_MAX_INPUT;
    size_t readChunk = READ_CHUNK;
    // The input's first `knownIncomplete` bytes were already found to hold
    // no whole command by `incompleteFor`; both reset once bytes are drained.
    size_t knownIncomplete = 0;
    const IParser* incompleteFor = nullptr;
    bool forDel = false;
    std::string deleteReason;
    // A level SetPriority could not apply yet; -1 when none waits.
    int pendingPriority = -1;
};
