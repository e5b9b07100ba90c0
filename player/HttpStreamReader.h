#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

// Reads one http URL for libvlc (through its media callbacks) on a thread of
// its own, asking byte ranges, into a window of memory ahead of libvlc's
// reading: the player can then tell how much of the film has arrived ahead
// of the playing position, which libvlc's own input does not say, and pause
// before libvlc runs dry.
//
// The window holds the bytes [windowStart, receivedEnd) of the file, all
// from one answer; libvlc reads at readPos inside it. The thread reads on
// while receivedEnd is less than MAX_AHEAD past readPos, and drops what lies
// more than KEEP_BEHIND behind it. A seek inside the window (or a little
// past its end, where the answer under way arrives soon) only moves
// readPos; anything else drops the window and opens a new answer at the
// offset. An answer that ends early is asked again from where it stopped;
// a redirect to another http URL is followed.
//
// Threads: the reader thread (connect, request, receive); libvlc's input
// thread calls open, read, seek and close (one at a time); the main thread
// calls allowReads, interrupt and progress. The mutex guards every field
// below it, for every access from any of these threads (the reader thread
// too: it takes the lock to ask whether its answer is still wanted); the
// fields above it are set before the thread starts and never change, or
// are the reader thread's alone. The condition wakes libvlc's reads when
// bytes arrive or the reader is interrupted, and wakes the reader thread
// when it has room or a new answer to open. interrupt makes every blocking call return at once
// (libvlc's stop waits for its input thread, which may be waiting here);
// only allowReads lets them wait again, so an open that libvlc starts
// after a stop cannot block it.
class HttpStreamReader {
public:
    using ProgressHandler = std::function<void()>;

    struct Progress {
        int64_t size = -1;        // the file's size; -1 until an answer gave it
        int64_t windowStart = 0;  // the first byte held
        int64_t receivedEnd = 0;  // one past the last byte received in a row
        double bytesPerSecond = 0; // arrivals over the last few seconds
        double measuredSeconds = 0; // how long the rate was measured over
        bool failed = false;      // the server refused, or could not be reached
    };

    static constexpr size_t MAX_AHEAD = 48u << 20;
    static constexpr size_t KEEP_BEHIND = 4u << 20;
    // A seek at most this far past the received end (and no further than
    // what arrived in the last second) waits for the answer under way.
    static constexpr size_t SEEK_READ_ON = 32u << 10;

    // True for "http://host[:port]/path" (no user info); host is a name or
    // an IPv4 address, or an IPv6 address in brackets.
    static bool parseUrl(const std::string& url, std::string& host, std::string& port, std::string& target);

    // onProgress runs on the reader thread after bytes arrived or an answer
    // failed: it must only post (at most a few times a second).
    HttpStreamReader(std::string url, ProgressHandler onProgress);
    ~HttpStreamReader();

    HttpStreamReader(const HttpStreamReader&) = delete;
    HttpStreamReader& operator=(const HttpStreamReader&) = delete;

    // libvlc's input thread. open starts at the first byte and waits for
    // the answer's head (its size); false when the server refused or the
    // reader was interrupted.
    bool open(uint64_t& size);
    // At least one byte, 0 at the end of the file, -1 when interrupted or
    // the server failed.
    ssize_t read(unsigned char* buffer, size_t length);
    bool seek(uint64_t offset);
    // libvlc is done with the stream: the answer under way is closed.
    void close();

    // Main thread.
    void interrupt();
    void allowReads();
    Progress progress() const;

private:
    void run();
    // Reader thread, without the lock: one answer from offset until it
    // ends, fails, or a new one is asked for.
    void receiveAnswer(int64_t offset, uint64_t generation);
    bool headArrived(int socket, int64_t offset, uint64_t generation, std::string& rest);
    bool followRedirect(const std::string& head, uint64_t generation);
    void append(const char* data, size_t length, uint64_t generation);
    void failAnswer(uint64_t generation);
    // With the lock held: the answer of that generation is still to be
    // received (not closed, interrupted, ending or replaced).
    bool answerWanted(uint64_t generation) const;
    // Reader thread, without the lock: answerWanted under it.
    bool stillWanted(uint64_t generation) const;
    int connectToServer(uint64_t generation);
    // Reader thread: waits until the socket can be read, or the answer is
    // no longer wanted.
    bool waitReadable(int socket, uint64_t generation);
    void restart(int64_t offset);
    void noteArrival(size_t length);
    double arrivalRate(double now) const;
    void wake();
    void reportProgress();

    const std::string url;
    // Where the answers are asked, and how many redirects were followed:
    // the reader thread's own (a redirect changes them there).
    std::string host;
    std::string port;
    std::string target;
    int redirects = 0;
    // Set before the thread starts and never changed: only the reader
    // thread calls onProgress; any thread writes the wake pipe, the reader
    // thread drains it.
    ProgressHandler onProgress;
    int wakeFds[2] = {-1, -1};

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool ending = false;      // the object goes: the thread ends
    bool interrupted = false; // blocking calls return at once
    bool streaming = false;   // libvlc has the stream open
    uint64_t generation = 0;  // the answer wanted; a new seek or open makes a new one
    bool answerFailed = false; // the wanted answer was refused or could not connect
    int64_t size = -1;
    int64_t windowStart = 0;
    int64_t readPos = 0;
    std::deque<char> window;
    // (steady seconds, bytes that arrived then), newest last.
    std::deque<std::pair<double, size_t>> arrivals;
    // When the first answer was asked for (steady seconds; 0: not yet).
    double rateSince = 0;

    std::thread thread;
};
