#pragma once

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include <sys/types.h>

// Another program's writer of a FIFO: a thread of the test blocked in
// open(O_WRONLY) until some reader opens the FIFO. Whether a reader ever
// came is told without a pause: the thread is interrupted by a signal, and
// the kernel then ends its open with EINTR only when no reader opened the
// FIFO meanwhile; once one did, the open succeeds even if that reader is
// gone again (and the writer's first write then meets EPIPE). One writer
// at a time in a test program: SIGUSR2 is its own while it lives.
class WaitingFifoWriter {
public:
    // Makes the FIFO at aPath and starts the writer on it.
    explicit WaitingFifoWriter(const std::string& aPath);
    // Interrupts the writer if it still waits, and lets it end.
    ~WaitingFifoWriter();

    WaitingFifoWriter(const WaitingFifoWriter&) = delete;
    WaitingFifoWriter& operator=(const WaitingFifoWriter&) = delete;

    // Until the writer sleeps in its open, at most a few seconds; false
    // when the FIFO could not be made or the writer never got there.
    bool waiting();
    // Interrupts the writer and waits for it to end: true when its open
    // was still waiting for a reader, false when one had let it through.
    // The writer is gone afterwards.
    bool stillWaiting();

private:
    void write();

    std::string path;
    bool made = false;
    struct sigaction previous {};
    std::atomic<pid_t> threadId{0};
    std::atomic<bool> ended{false};
    // errno of the writer's open, 0 when it opened.
    int openError = -1;
    std::thread writer;
};
