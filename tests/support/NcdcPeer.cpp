#include "support/NcdcPeer.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/EngineTestSupport.h"

extern char** environ;

namespace {

// Wide enough that no typed command wraps.
const unsigned short COLUMNS = 200;
const unsigned short ROWS = 50;
const std::chrono::seconds STOP_GRACE(10);
// Hashing a test's few megabytes takes well under a second; a first look
// that found nothing is asked again after this long.
const std::chrono::seconds FIRST_HASH_WAIT(10);

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The test's environment for a curses program in a terminal of its own,
// whose home is its session folder.
std::vector<std::string> childEnvironment(const std::string& home) {
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable) {
        if (std::strncmp(*variable, "TERM=", 5) != 0 && std::strncmp(*variable, "HOME=", 5) != 0 &&
            std::strncmp(*variable, "NCDC_DIR=", 9) != 0)
            variables.emplace_back(*variable);
    }
    variables.push_back("TERM=xterm");
    variables.push_back("HOME=" + home);
    return variables;
}

bool waitExit(pid_t child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 20);
    }
}

} // namespace

bool NcdcPeer::available() {
    return ::access(PROGRAM, X_OK) == 0;
}

NcdcPeer::NcdcPeer(const std::string& aDir, const std::string& nick, const std::string& shareDir)
    : dir(aDir) {
    ::mkdir(dir.c_str(), 0700);
    start();
    if (child > 0)
        configured = configure(nick, shareDir);
}

NcdcPeer::~NcdcPeer() {
    stop();
}

void NcdcPeer::start() {
    // Built before fork(): the child may only call async-signal-safe functions.
    std::vector<std::string> words = {PROGRAM, "--session-dir", dir, "--no-autoconnect",
                                      "--no-bracketed-paste"};
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::vector<std::string> variables = childEnvironment(dir);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    winsize size{};
    size.ws_col = COLUMNS;
    size.ws_row = ROWS;
    child = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (child == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (child < 0)
        return;
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    reader = std::thread(&NcdcPeer::readTerminal, this);
}

// ncdc keeps its settings in its session folder and answers each one in
// its main log ("global.<key> = <value>"). It binds its listener and its
// outgoing connections to local_address; active_ip is what it tells the
// hub. The engine speaks plain NMDC between clients, hence no TLS.
bool NcdcPeer::configure(const std::string& nick, const std::string& shareDir) {
    // Typed before the program reads its terminal, a command could be
    // lost to curses setting the terminal up.
    if (!engine_test::waitUntil([&] { return logged("Using working directory"); }))
        return false;
    const std::string port = std::to_string(engine_test::freePort());
    const std::pair<std::string, std::string> settings[] = {
        {"nick", nick},
        {"local_address", "127.0.0.1"},
        {"active_ip", "127.0.0.1"},
        {"active_port", port},
        {"active", "true"},
        {"tls_policy", "disabled"},
    };
    for (const auto& setting : settings) {
        if (!command("/set " + setting.first + " " + setting.second,
                     "global." + setting.first + " = " + setting.second))
            return false;
    }
    char resolved[PATH_MAX];
    if (!::realpath(shareDir.c_str(), resolved))
        return false;
    sharedFolder = resolved;
    return command("/share share " + sharedFolder, "Added to share: /share -> " + sharedFolder);
}

// ncdc notes each file it has hashed in its error log, by its full path.
bool NcdcPeer::waitHashed() const {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sharedFolder, error))
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    if (error)
        return false;
    const auto hashed = [&] {
        const std::string notes = readWhole(dir + "/stderr.log");
        for (const std::string& file : files)
            if (notes.find("Completed hashing " + file + " ") == std::string::npos)
                return false;
        return true;
    };
    if (engine_test::waitUntil(hashed, FIRST_HASH_WAIT))
        return true;
    // Now and then ncdc's first look at a newly shared folder finds nothing
    // to hash; a refresh looks again.
    const std::string refresh = "/refresh\r";
    if (::write(terminal, refresh.data(), refresh.size()) != static_cast<ssize_t>(refresh.size()))
        return false;
    return engine_test::waitUntil(hashed);
}

bool NcdcPeer::join(uint16_t hubPort) {
    return command("/open hub dchub://127.0.0.1:" + std::to_string(hubPort) + "/",
                   "Connecting to dchub://127.0.0.1:" + std::to_string(hubPort));
}

bool NcdcPeer::command(const std::string& line, const std::string& answer) {
    // Enter is a carriage return in a terminal in raw mode.
    const std::string typed = line + "\r";
    if (::write(terminal, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
        return false;
    return engine_test::waitUntil([&] { return logged(answer); });
}

bool NcdcPeer::logged(const std::string& text) const {
    const std::string logs = dir + "/logs/";
    return readWhole(logs + "main.log").find(text) != std::string::npos ||
           readWhole(logs + "#hub.log").find(text) != std::string::npos;
}

std::string NcdcPeer::log() const {
    std::string text;
    for (const char* name : {"logs/main.log", "logs/#hub.log", "logs/transfers.log", "stderr.log"})
        text += std::string(name) + ":\n" + readWhole(dir + "/" + name);
    return text;
}

// On the reader thread: what ncdc draws is read and dropped; a terminal
// nobody reads would block ncdc's one thread, and its uploads with it.
void NcdcPeer::readTerminal() {
    char screen[65536];
    while (!stopping) {
        pollfd pfd{terminal, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 100);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return;
        // EIO once ncdc has ended and the terminal's last holder is gone.
        if (ready != 1)
            continue;
        const ssize_t got = ::read(terminal, screen, sizeof(screen));
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return;
    }
}

void NcdcPeer::stop() {
    if (child > 0) {
        ::kill(child, SIGTERM);
        if (!waitExit(child, STOP_GRACE)) {
            ::kill(child, SIGKILL);
            waitExit(child, STOP_GRACE);
        }
        child = -1;
    }
    stopping = true;
    if (reader.joinable())
        reader.join();
    if (terminal >= 0) {
        ::close(terminal);
        terminal = -1;
    }
}
