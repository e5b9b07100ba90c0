/*
 * Runs the hub script under python3 as a child process and reads its first two output lines for
 * the client port and the control port. It then drives the hub over a loopback control socket with
 * newline-ended text commands. Answers are one line, except "conns" and "log", which run until
 * "end" or an "err " line. Bytes read past a line wait in pending for the next read, and raw bytes
 * inside commands and answers travel hex-encoded. RawUser speaks NMDC on its own socket, and every
 * read on either side is bounded by a deadline, so a silent peer gives false or empty instead of a
 * hang.
 */
#include "support/NmdcTestHub.h"

#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DCProtokol.h"

namespace nmdc_test {

namespace {

// String-literal pasting, so the macro must expand to a literal; the script is found relative to
// the test data directory.
const char* const HUB_SCRIPT = VELMO_TEST_DATA_DIR "/../nmdc_hub/hub.py";

using Clock = std::chrono::steady_clock;

int connectLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Appends what arrives within the time left; false on time-out, close or error.
bool readSome(int fd, std::string& into, Clock::time_point deadline) {
    // Milliseconds left before the deadline; zero or less means the deadline has passed, so it
    // fails without polling.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return false;
    pollfd pfd{fd, POLLIN, 0};
    // A time-out (0) and an error such as an interrupted poll (-1) both count as failure here.
    if (::poll(&pfd, 1, static_cast<int>(left)) != 1)
        return false;
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    // A read of 0 means the peer closed the socket.
    if (got <= 0)
        return false;
    into.append(chunk, static_cast<size_t>(got));
    return true;
}

// A line of the buffer, waiting for more bytes up to the deadline.
bool takeLine(int fd, std::string& buffer, std::string& line, Clock::time_point deadline) {
    // A line already in the buffer is served before any read; the "\n" is dropped and bytes after
    // it stay buffered for the next call.
    while (true) {
        const size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return true;
        }
        if (!readSome(fd, buffer, deadline))
            return false;
    }
}

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the loop
        // covers partial sends.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

Clock::time_point after(int seconds) {
    return Clock::now() + std::chrono::seconds(seconds);
}

} // namespace

// Two lowercase digits per byte, high nibble first: "|" (0x7c) becomes "7c".
std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes digit pairs, so "7c" gives "|"; a lone trailing digit is ignored.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// ----------------------------------------------------------------- TestHub

const char* const TestHub::PYTHON = "/usr/bin/python3";

// Checks only that the interpreter is executable, not that the hub script exists.
bool TestHub::available() {
    return ::access(PYTHON, X_OK) == 0;
}

namespace {

// Empty, so that nothing is started, when there is no interpreter.
std::vector<std::string> commandLine(const std::vector<std::string>& args) {
    if (!TestHub::available())
        return {};
    std::vector<std::string> words = {TestHub::PYTHON, HUB_SCRIPT, "--max-lifetime", "300"};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

} // namespace

// Reads at most two lines within WAIT_SECONDS, in either order; a line with another prefix still
// uses up one of the two tries. Without a "control" line controlFd stays -1 and started() is
// false.
TestHub::TestHub(const std::vector<std::string>& args) : process(commandLine(args)) {
    std::string line;
    uint16_t control = 0;
    const auto deadline = after(WAIT_SECONDS);
    for (int i = 0; i < 2 && process.readLine(line, deadline); ++i) {
        if (line.rfind("port ", 0) == 0)
            clientPort = static_cast<uint16_t>(std::stoi(line.substr(5)));
        else if (line.rfind("control ", 0) == 0)
            control = static_cast<uint16_t>(std::stoi(line.substr(8)));
    }
    if (control)
        controlFd = connectLoopback(control);
}

// Sends "quit" and waits for its one-line answer before closing; then ChildProcess::stop gets
// WAIT_SECONDS as its bound.
TestHub::~TestHub() {
    if (controlFd >= 0) {
        firstLine("quit");
        ::close(controlFd);
    }
    process.stop(std::chrono::seconds(WAIT_SECONDS));
}

bool TestHub::readLine(std::string& line) {
    // The deadline is per line and exceeds WAIT_SECONDS by 5, so a hub-side wait of the default
    // length can still answer before this read gives up.
    return takeLine(controlFd, pending, line, after(WAIT_SECONDS + 5));
}

// Empty when there is no control socket or the send fails. The verb is the text before the first
// space, or the whole command when there is none.
std::vector<std::string> TestHub::control(const std::string& command) {
    std::vector<std::string> lines;
    if (controlFd < 0 || !sendAll(controlFd, command + "\n"))
        return lines;
    const std::string verb = command.substr(0, command.find(' '));
    const bool multi = verb == "conns" || verb == "log";
    std::string line;
    // A time-out inside a multi-line answer returns the lines gathered so far, exactly as if the
    // list had ended.
    while (readLine(line)) {
        if (!multi) {
            lines.push_back(line);
            break;
        }
        if (line == "end" || line.rfind("err ", 0) == 0)
            break;
        lines.push_back(line);
    }
    return lines;
}

std::string TestHub::firstLine(const std::string& command) {
    std::vector<std::string> lines = control(command);
    return lines.empty() ? std::string() : lines.front();
}

// Sends "online <nick> <seconds>"; true only when the first answer line is exactly "ok".
bool TestHub::online(const std::string& nick, int seconds) {
    return ok("online " + nick + " " + std::to_string(seconds));
}

bool TestHub::waitFor(const std::string& who, const std::string& prefix, int seconds) {
    // The prefix goes hex-encoded so that spaces or "|" in it stay inside one word of the command.
    return ok("wait " + who + " " + toHex(prefix) + " " + std::to_string(seconds));
}

bool TestHub::send(const std::string& who, const std::string& bytes) {
    return ok("send " + who + " " + toHex(bytes));
}

bool TestHub::drop(const std::string& who) {
    return ok("drop " + who);
}

// Keeps only the "in " lines of the log, each decoded from the hex after that prefix; other lines
// are skipped.
std::vector<std::string> TestHub::received(const std::string& who) {
    std::vector<std::string> commands;
    for (const std::string& line : control("log " + who))
        if (line.rfind("in ", 0) == 0)
            commands.push_back(fromHex(line.substr(3)));
    return commands;
}

// The nick is the third field, between the second and third spaces: "conn 3 alice online" gives
// "alice". Lines with no space are skipped.
int TestHub::connectionsOf(const std::string& nick) {
    int count = 0;
    for (const std::string& line : connections()) {
        const size_t first = line.find(' ');
        const size_t second = line.find(' ', first + 1);
        const size_t third = line.find(' ', second + 1);
        if (first != std::string::npos && line.substr(second + 1, third - second - 1) == nick)
            ++count;
    }
    return count;
}

bool TestHub::waitConnectionsOf(const std::string& nick, int count, int seconds) {
    const auto deadline = after(seconds);
    // Asks the hub again on each round. The deadline is checked only after a short count, so a
    // count taken late still succeeds.
    while (connectionsOf(nick) < count) {
        if (Clock::now() > deadline)
            return false;
        // A poll on no descriptors serves as a 5 ms sleep between control round-trips.
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 5);
    }
    return true;
}

// ----------------------------------------------------------------- RawUser

RawUser::RawUser(uint16_t hubPort, const std::string& aNick)
    : fd(connectLoopback(hubPort)), name(aNick) {}

RawUser::~RawUser() {
    if (fd >= 0)
        ::close(fd);
}

bool RawUser::login() {
    // "$Lock ABC Pk=x|" loses the 6 bytes of "$Lock " and the final "|", giving "ABC Pk=x", and
    // the part before " Pk=" ("ABC") goes to DCProtokol::Key.
    const std::string lock = waitFor("$Lock ");
    if (lock.empty())
        return false;
    // "$Lock <lock> Pk=<pk>|"
    const std::string body = lock.substr(6, lock.size() - 7);
    const std::string key = DCProtokol::Key(body.substr(0, body.find(" Pk=")));
    // The key's result and $ValidateNick go out together in one send.
    if (!send(key + "$ValidateNick " + name + "|"))
        return false;
    if (waitFor("$Hello " + name + "|").empty())
        return false;
    return send("$MyINFO $ALL " + name + " <raw V:1,M:P,H:1/0/0,S:1>$ $100\x01$$0$|");
}

bool RawUser::send(const std::string& bytes) {
    return fd >= 0 && sendAll(fd, bytes);
}

// Splits on "|" and keeps it on the command; the deadline covers the whole call, and leftover
// bytes stay in buffer for later calls.
std::string RawUser::next(int seconds) {
    const auto deadline = after(seconds);
    while (fd >= 0) {
        const size_t end = buffer.find('|');
        if (end != std::string::npos) {
            std::string command = buffer.substr(0, end + 1);
            buffer.erase(0, end + 1);
            return command;
        }
        if (!readSome(fd, buffer, deadline))
            break;
    }
    return std::string();
}

std::string RawUser::waitFor(const std::string& prefix, int seconds) {
    const auto deadline = after(seconds);
    while (Clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
        // Each call gets the whole seconds left plus one, so the last one can run up to a second
        // past the deadline. An empty result (time-out or close) ends the wait at once, and
        // non-matching commands are dropped.
        std::string command = next(static_cast<int>(left) + 1);
        if (command.empty())
            return command;
        if (command.rfind(prefix, 0) == 0)
            return command;
    }
    return std::string();
}

} // namespace nmdc_test
