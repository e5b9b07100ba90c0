#pragma once

// A real Direct Connect client as a test peer: eiskaltdcpp-daemon from the
// system's packages, run as a child process with a configuration written
// for the test and driven over its JSON-RPC port. Everything it opens is
// bound to 127.0.0.1. Used only as a peer. Beside its configuration, only
// the files a run of its own leaves behind (its queue, hash store and
// temporary files, as observed) are ever written for it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/EngineTestSupport.h"
#include "support/SparseTigerTree.h"

namespace dc_test {

class DaemonPeer {
public:
    static constexpr const char* PROGRAM = "/usr/bin/eiskaltdcpp-daemon";

    // A download the client finds in its queue when it starts, as if it had
    // run before: the file's Tiger tree in its hash store (so it needs none
    // from the source and fetches block by block), the first doneBytes
    // marked done, and its temporary file of the full size, all holes. The
    // client fetches only the rest, from any source its searches find; the
    // done part must be zeros in the real file for the result to equal it.
    struct QueuedDownload {
        std::string target;
        std::string tth;
        int64_t size = 0;
        int64_t blockSize = 0;
        // The tree's hashes of the blocks of blockSize, in file order.
        std::string blockHashes;
        // A whole number of blocks.
        int64_t doneBytes = 0;
    };

    struct Options {
        std::string nick;
        // Active: reachable on its own TCP port; else passive.
        bool active = true;
        std::string shareDir;
        std::string downloadDir;
        // The client's own throttle of every upload, in KiB/s; 0: none.
        int uploadLimitKiB = 0;
        // Empty: the queue starts empty.
        std::vector<QueuedDownload> queued;
    };

    static bool available() { return ::access(PROGRAM, X_OK) == 0; }

    // Writes the configuration into dir (which must exist) and starts the
    // daemon; ready() tells whether it answers.
    DaemonPeer(const std::string& aDir, const Options& options)
        : dir(aDir), throttled(options.uploadLimitKiB > 0) {
        rpcPort = engine_test::freePort();
        tcpPort = engine_test::freePort();
        tlsPort = engine_test::freePort();
        udpPort = engine_test::freePort(SOCK_DGRAM);
        writeConfig(options);
        start();
    }

    ~DaemonPeer() { stop(); }

    DaemonPeer(const DaemonPeer&) = delete;
    DaemonPeer& operator=(const DaemonPeer&) = delete;

    // The client applies its upload limit from the first tick of its
    // one-second timer on: what it sends before goes out unthrottled, and
    // it is online about half a second after its start. Returns once the
    // limit holds, leaving the tick a second of room on a loaded machine.
    void waitUntilThrottled() const {
        const auto throttledAt = startedAt + std::chrono::seconds(2);
        if (throttled)
            std::this_thread::sleep_until(throttledAt);
    }

    bool ready(std::chrono::seconds limit = std::chrono::seconds(20)) {
        return engine_test::waitUntil(
            [&] { return call("show.version", "{}").find("\"result\"") != std::string::npos; }, limit);
    }

    // One JSON-RPC call over HTTP; the answer's body, empty on failure.
    std::string call(const std::string& method, const std::string& params) {
        const std::string body =
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\",\"params\":" + params + "}";
        const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        engine_test::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr = engine_test::loopback(rpcPort);
        if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            return std::string();
        if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return std::string();
        std::string answer;
        while (true) {
            const size_t headerEnd = answer.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                const size_t length = answer.find("Content-Length: ");
                if (length != std::string::npos && length < headerEnd) {
                    const size_t expected = std::stoul(answer.substr(length + 16));
                    if (answer.size() >= headerEnd + 4 + expected)
                        return answer.substr(headerEnd + 4, expected);
                }
            }
            pollfd pfd{fd.get(), POLLIN, 0};
            if (::poll(&pfd, 1, 10000) != 1)
                return std::string();
            char buffer[65536];
            const ssize_t got = ::recv(fd.get(), buffer, sizeof(buffer), 0);
            if (got <= 0)
                return answer.substr(headerEnd == std::string::npos ? answer.size() : headerEnd + 4);
            answer.append(buffer, static_cast<size_t>(got));
        }
    }

    const std::string& directory() const { return dir; }
    std::string incompleteDirectory() const { return dir + "incomplete/"; }
    // Where the client keeps a download until it is complete.
    std::string temporaryFile(const QueuedDownload& download) const {
        const size_t slash = download.target.rfind('/');
        return incompleteDirectory() + download.target.substr(slash + 1) + "." + download.tth +
               ".dctmp";
    }
    std::string log() const {
        std::string text;
        FILE* in = std::fopen((dir + "daemon.out").c_str(), "rb");
        if (!in)
            return text;
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof(buffer), in)) > 0)
            text.append(buffer, got);
        std::fclose(in);
        return text;
    }

private:
    void writeConfig(const Options& options) {
        FILE* out = std::fopen((dir + "DCPlusPlus.xml").c_str(), "wb");
        if (!out)
            return;
        auto setting = [out](const char* name, const char* type, const std::string& value) {
            std::fprintf(out, "\t\t<%s type=\"%s\">%s</%s>\n", name, type, value.c_str(), name);
        };
        std::fprintf(out, "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<DCPlusPlus>\n\t<Settings>\n");
        setting("Nick", "string", options.nick);
        setting("InPort", "int", std::to_string(tcpPort));
        setting("UDPPort", "int", std::to_string(udpPort));
        setting("TLSPort", "int", std::to_string(tlsPort));
        setting("IncomingConnections", "int", options.active ? "0" : "3");
        setting("BindAddress", "string", "127.0.0.1");
        setting("ExternalIp", "string", "127.0.0.1");
        setting("NoIpOverride", "int", "1");
        setting("UseDHT", "int", "0");
        // The engine speaks plain NMDC between clients.
        setting("RequireTLS", "int", "0");
        setting("UseTLS", "int", "0");
        setting("DownloadDirectory", "string", options.downloadDir);
        setting("TempDownloadDirectory", "string", incompleteDirectory());
        setting("MinimumSearchInterval", "int", "1");
        if (options.uploadLimitKiB > 0) {
            setting("EnableThrottle", "int", "1");
            setting("TimeDependentThrottle", "int", "0");
            setting("MaxUploadSpeedMain", "int", std::to_string(options.uploadLimitKiB));
            setting("MaxDownloadSpeedMain", "int", "0");
        }
        std::fprintf(out, "\t</Settings>\n\t<Share>\n\t\t<Directory Virtual=\"share\">%s</Directory>\n\t</Share>\n</DCPlusPlus>\n",
                     options.shareDir.c_str());
        std::fclose(out);
        if (!options.queued.empty())
            writeQueue(options.queued);
    }

    // The client's own files for downloads it had queued: its queue, its
    // hash store (an index naming each tree's place in a data file that
    // starts with the little-endian 64-bit offset of its free space), and
    // the temporary files.
    void writeQueue(const std::vector<QueuedDownload>& downloads) {
        ::mkdir(incompleteDirectory().c_str(), 0700);
        FILE* queue = std::fopen((dir + "Queue.xml").c_str(), "wb");
        FILE* index = std::fopen((dir + "HashIndex.xml").c_str(), "wb");
        if (!queue || !index) {
            if (queue)
                std::fclose(queue);
            if (index)
                std::fclose(index);
            return;
        }
        std::fprintf(queue, "<?xml version=\"1.0\" encoding=\"utf-8\" "
                            "standalone=\"yes\"?>\n<Downloads Version=\"2.4.2\">\n");
        std::fprintf(index, "<?xml version=\"1.0\" encoding=\"utf-8\" "
                            "standalone=\"yes\"?>\n<HashStore Version=\"2\">\n\t<Trees>\n");
        const size_t HEADER = 8;
        std::string data(HEADER, '\0');
        for (const QueuedDownload& download : downloads) {
            std::fprintf(queue,
                         "\t<Download Target=\"%s\" Size=\"%lld\" Priority=\"3\" Added=\"0\" "
                         "TTH=\"%s\" TempTarget=\"%s\">\n"
                         "\t\t<Segment Start=\"0\" Size=\"%lld\"/>\n\t</Download>\n",
                         download.target.c_str(), static_cast<long long>(download.size),
                         download.tth.c_str(), temporaryFile(download).c_str(),
                         static_cast<long long>(download.doneBytes));
            std::fprintf(index,
                         "\t\t<Hash Type=\"TTH\" Index=\"%zu\" BlockSize=\"%lld\" Size=\"%lld\" "
                         "Root=\"%s\"/>\n",
                         data.size(), static_cast<long long>(download.blockSize),
                         static_cast<long long>(download.size), download.tth.c_str());
            data += download.blockHashes;
            writeIntoSparseFile(temporaryFile(download), download.size, 0, std::string());
        }
        std::fprintf(queue, "</Downloads>\n");
        std::fprintf(index, "\t</Trees>\n\t<Files>\n\t</Files>\n</HashStore>\n");
        std::fclose(queue);
        std::fclose(index);
        for (size_t i = 0; i < HEADER; ++i)
            data[i] = static_cast<char>((static_cast<uint64_t>(data.size()) >> (8 * i)) & 0xFF);
        // Sized like the data file the client makes itself, which starts at 1 MiB.
        const int64_t MIN_DATA_FILE = 1024 * 1024;
        writeIntoSparseFile(dir + "HashData.dat",
                            std::max<int64_t>(MIN_DATA_FILE, static_cast<int64_t>(data.size())), 0,
                            data);
    }

    void start() {
        const std::string port = std::to_string(rpcPort);
        std::vector<std::string> args = {PROGRAM, "-c", dir, "-l", dir, "-P", port, "-L", "127.0.0.1"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        const int logFd = ::open((dir + "daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        startedAt = std::chrono::steady_clock::now();
        child = ::fork();
        if (child == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::dup2(nullFd, STDIN_FILENO);
            ::dup2(logFd, STDOUT_FILENO);
            ::dup2(logFd, STDERR_FILENO);
            ::execv(PROGRAM, argv.data());
            ::_exit(127);
        }
        if (logFd >= 0)
            ::close(logFd);
        if (nullFd >= 0)
            ::close(nullFd);
    }

    void stop() {
        if (child <= 0)
            return;
        ::kill(child, SIGTERM);
        if (!waitChild(std::chrono::seconds(10))) {
            ::kill(child, SIGKILL);
            waitChild(std::chrono::seconds(10));
        }
        child = -1;
    }

    bool waitChild(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(child, &status, WNOHANG);
            if (done == child || done < 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string dir;
    pid_t child = -1;
    const bool throttled;
    std::chrono::steady_clock::time_point startedAt;
    uint16_t rpcPort = 0;
    uint16_t tcpPort = 0;
    uint16_t tlsPort = 0;
    uint16_t udpPort = 0;
};

} // namespace dc_test
