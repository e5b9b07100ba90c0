// Loopback raw-data throughput: a TCPBufferedSocket with the raw-data parser
// receiving on an event loop, against a plain blocking reader, both fed by
// the same blocking writer thread in the same run. Prints MB/s, the
// receiving thread's CPU time and the ratio. Loopback only, bounded volume.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "IParser.h"
#include "netcore/ClientBase.h"
#include "netcore/Poller.h"
#include "netcore/TCPBufferedSocket.h"

namespace {

const uint32_t LOOPBACK = 0x7f000001;
// 512 MiB is 536,870,912 bytes. Every run sends exactly this much, and mbps divides it by decimal
// megabytes.
const size_t TOTAL = size_t(512) << 20;
const size_t WRITE_BLOCK = 64 * 1024;
// Each receiver runs this many times, and best keeps the fastest run.
const int ROUNDS = 3;

// Adds the user and system time of the calling thread only. The seconds and microseconds are
// summed separately before the microseconds are scaled.
double threadCpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Measure {
    double seconds = 0;
    double cpu = 0;
    size_t records = 0; // reads that reached the handler
    // Always uses TOTAL rather than the bytes received; for example, 0.5 s gives 536,870,912 / 0.5
    // / 1e6 ≈ 1073.7 MB/s.
    double mbps() const { return TOTAL / seconds / 1e6; }
};

// Connects to the receiver and sends TOTAL bytes in 64 KiB blocks, clamping the last send to what
// is left. MSG_NOSIGNAL makes a closed reader end the loop through an error return instead of
// SIGPIPE. Closing the socket is the end of file the receivers wait for.
void writeAll(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(LOOPBACK);
    sin.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        perror("connect");
        ::close(fd);
        return;
    }
    std::vector<char> block(WRITE_BLOCK, 'x');
    for (size_t sent = 0; sent < TOTAL;) {
        ssize_t n = ::send(fd, block.data(), std::min(block.size(), TOTAL - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        // A partial send adds only the bytes it accepted, so the next block resends the rest.
        sent += static_cast<size_t>(n);
    }
    ::close(fd);
}

// Reference: accept one connection and read it to the end with blocking
// reads of `readSize` bytes.
Measure blockingReference(size_t readSize) {
    // The address is zeroed apart from the family and address, so the port is 0 and the kernel
    // picks one; getsockname reads it back for the writer.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    ::listen(listener, 1);
    socklen_t len = sizeof(sin);
    getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
    std::thread writer(writeAll, ntohs(sin.sin_port));
    // Blocks until the writer thread connects; listen already ran, so that connect cannot be
    // refused.
    int fd = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(readSize);
    size_t received = 0;
    // The clocks start after accept, so connection setup is not measured. The loop ends when read
    // returns 0 at the writer's close, or on an error.
    double cpu0 = threadCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        received += static_cast<size_t>(n);
    Measure m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpu = threadCpuSeconds() - cpu0;
    writer.join();
    ::close(fd);
    ::close(listener);
    // A shortfall is reported, but its timing is still returned and counted.
    if (received != TOTAL)
        fprintf(stderr, "reference received %zu of %zu bytes\n", received, TOTAL);
    return m;
}

// Counts what the raw parser hands to ProtoFunctionBase: command->length bytes and one record per
// call.
class Sink : public TCPBufferedSocket {
public:
    Sink(bufferevent* bev, size_t chunk) : TCPBufferedSocket(bev) {
        setParser(&raw);
        setReadChunk(chunk);
    }
    void timeoutOccurred() override {}
    void ProtoFunctionBase(IParser::ParsedCommandBase* command) override {
        received += command->length;
        ++records;
    }

    // Members are initialised before the constructor body runs, so raw already exists when
    // setParser takes its address.
    IParser raw{"IParser"};
    size_t received = 0;
    size_t records = 0;
};

class SinkClient : public ClientBase {
public:
    SinkClient(Poller* poller, size_t aChunk) : ClientBase("SinkClient"), chunk(aChunk) { setPoller(poller); }
    ~SinkClient() override { Stop(); }
    void Start() override {}
    void Stop() override {
        if (listener)
            _poller->CloseTCPListener(listener);
        listener = nullptr;
    }
    // Timing starts when the accepted connection is wrapped, so the wait for the writer is not
    // measured.
    Socket* InitConnection(bufferevent* bev) override {
        start = std::chrono::steady_clock::now();
        cpu0 = threadCpuSeconds();
        return sink = new Sink(bev, chunk);
    }
    using ClientBase::DeleteConnection;
    void DeleteConnection(TCPBufferedSocket* sock) override {
        // Only the measured socket counts. Its counters are copied before it goes to
        // ClientBase::DeleteConnection, and Break makes poller.Run in bufferedSocket return.
        if (sock == sink) {
            measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            measure.cpu = threadCpuSeconds() - cpu0;
            received = sink->received;
            records = sink->records;
            sink = nullptr;
            _poller->Break();
        }
        ClientBase::DeleteConnection(sock);
    }

    size_t chunk;
    evconnlistener* listener = nullptr;
    Sink* sink = nullptr;
    size_t received = 0;
    size_t records = 0;
    Measure measure;
    std::chrono::steady_clock::time_point start;
    double cpu0 = 0;
};

Measure bufferedSocket(size_t chunk) {
    Poller poller;
    SinkClient client(&poller, chunk);
    // Listens on port 0 so the kernel chooses a port, which is then read back through the
    // listener's descriptor.
    client.listener = poller.AddTCPListener(LOOPBACK, 0, &client);
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    getsockname(Poller::GetTCPListenerFd(client.listener), reinterpret_cast<sockaddr*>(&sin), &len);
    std::thread writer(writeAll, ntohs(sin.sin_port));
    poller.Run(); // until the writer's end of file deleted the connection
    writer.join();
    if (client.received != TOTAL)
        fprintf(stderr, "buffered socket received %zu of %zu bytes\n", client.received, TOTAL);
    // DeleteConnection stored the record count on the client, not in measure, so it is copied in
    // here.
    client.measure.records = client.records;
    return client.measure;
}

// The first run is always kept; a later run replaces it only if it took fewer seconds.
template <class Run>
Measure best(Run run) {
    Measure top;
    for (int i = 0; i < ROUNDS; ++i) {
        Measure m = run();
        if (i == 0 || m.seconds < top.seconds)
            top = m;
    }
    return top;
}

} // namespace

int main(int argc, char** argv) {
    const size_t small = TCPBufferedSocket::READ_CHUNK, bulk = 64 * 1024;
    // "socket-only [chunk]" runs just the event-loop receiver, for profiling.
    if (argc > 1 && std::string(argv[1]) == "socket-only") {
        // Runs once, with no reference reader. The bytes per read is TOTAL divided by records:
        // 131,072 records would give 4096.
        Measure m = bufferedSocket(argc > 2 ? std::stoul(argv[2]) : small);
        printf("TCPBufferedSocket: %.0f MB/s, %.3f s CPU, %.0f bytes per read\n", m.mbps(), m.cpu,
               double(TOTAL) / m.records);
        return 0;
    }
    Measure sockSmall = best([&] { return bufferedSocket(small); });
    Measure sockBulk = best([&] { return bufferedSocket(bulk); });
    Measure refSmall = best([&] { return blockingReference(small); });
    Measure refBulk = best([&] { return blockingReference(bulk); });
    printf("loopback, %zu MiB per run, best of %d; CPU = receiving thread\n", TOTAL >> 20, ROUNDS);
    printf("%-44s %9s %9s\n", "receiver", "MB/s", "CPU s");
    printf("%-44s %9.0f %9.3f\n", "TCPBufferedSocket, 4 KiB per event (default)", sockSmall.mbps(), sockSmall.cpu);
    printf("%-44s %9.0f %9.3f\n", "blocking read(), 4 KiB", refSmall.mbps(), refSmall.cpu);
    printf("%-44s %9.0f %9.3f\n", "TCPBufferedSocket, 64 KiB per event", sockBulk.mbps(), sockBulk.cpu);
    printf("%-44s %9.0f %9.3f\n", "blocking read(), 64 KiB", refBulk.mbps(), refBulk.cpu);
    printf("ratio, 4 KiB reads:  %.2f (goal >= 0.8)\n", sockSmall.mbps() / refSmall.mbps());
    printf("ratio, 64 KiB reads: %.2f (goal >= 0.8)\n", sockBulk.mbps() / refBulk.mbps());
    return 0;
}
