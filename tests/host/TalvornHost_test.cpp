// Runs the talvorn_host program as a child process, the way a plug-in host
// or a person would use it: read the two lines, reach the API port on
// 127.0.0.1, stop it with a signal.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "File.h"
#include "engine/EngineTestSupport.h"

extern char** environ;

namespace engine_test {
namespace {

std::string hostBinary() {
    if (const char* path = std::getenv("TALVORN_HOST_BINARY"))
        return path;
#ifdef VELMO_TALVORN_HOST
    return VELMO_TALVORN_HOST;
#else
    return std::string();
#endif
}

// The child's environment: ours with HOME replaced.
std::vector<std::string> childEnvironment(const std::string& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0)
            env.emplace_back(*e);
    env.push_back("HOME=" + home);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& t : texts)
        result.push_back(t.data());
    result.push_back(nullptr);
    return result;
}

// Whether line is exactly prefix, one or more digits, suffix; the digits go
// to number.
bool digitsBetween(const std::string& line, const std::string& prefix, const std::string& suffix,
                   std::string& number) {
    if (line.size() <= prefix.size() + suffix.size() ||
        line.compare(0, prefix.size(), prefix) != 0 ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    number = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

class HostProcess {
public:
    HostProcess(const std::string& binary, std::vector<std::string> args, const std::string& home) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        output = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        args.insert(args.begin(), binary);
        std::vector<std::string> env = childEnvironment(home);
        std::vector<char*> argv = pointers(args);
        std::vector<char*> envp = pointers(env);
        if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }

    ~HostProcess() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (output >= 0)
            ::close(output);
    }

    bool started() const { return pid > 0; }

    // One line of the child's standard output, without its line feed; false
    // at end of output or when none came within the limit.
    bool readLine(std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
        for (;;) {
            size_t end = pending.find('\n');
            if (end != std::string::npos) {
                line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd{output, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) != 1)
                return false;
            char buffer[256];
            ssize_t got = ::read(output, buffer, sizeof(buffer));
            if (got <= 0)
                return false;
            pending.append(buffer, static_cast<size_t>(got));
        }
    }

    // Whatever the child wrote after the lines read so far, up to its end.
    std::string restOfOutput() {
        std::string rest = pending;
        char buffer[256];
        ssize_t got;
        while ((got = ::read(output, buffer, sizeof(buffer))) > 0)
            rest.append(buffer, static_cast<size_t>(got));
        return rest;
    }

    void signal(int number) { ::kill(pid, number); }

    // The wait status, or -1 when the child did not end within the limit.
    int waitForExit() {
        auto status = std::async(std::launch::async, [p = pid] {
            int s = 0;
            return ::waitpid(p, &s, 0) == p ? s : -1;
        });
        if (status.wait_for(WAIT_LIMIT) != std::future_status::ready) {
            ::kill(pid, SIGKILL);
            status.wait();
            reaped = true;
            return -1;
        }
        reaped = true;
        return status.get();
    }

private:
    pid_t pid = -1;
    int output = -1;
    bool reaped = false;
    std::string pending;
};

class TalvornHostTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        binary = hostBinary();
        if (binary.empty())
            GTEST_SKIP() << "talvorn_host not built: set TALVORN_HOST_BINARY";
    }

    std::string binary;
    TempDir home;
};

TEST_P(TalvornHostTest, PrintsAddressAndTokenAndStopsOnSignal) {
    const std::string homeDir = home.path().substr(0, home.path().size() - 1);
    writeSettingsFile(home.path() + "host.xml",
                      {{"DownloadDirectory", "string", home.path() + "incoming/"}});
    HostProcess host(binary, {"-c", home.path() + "host.xml"}, homeDir);
    ASSERT_TRUE(host.started());

    std::string addressLine, tokenLine;
    ASSERT_TRUE(host.readLine(addressLine));
    ASSERT_TRUE(host.readLine(tokenLine));
    std::string portText, token;
    ASSERT_TRUE(digitsBetween(addressLine, "address http://127.0.0.1:", "/", portText))
        << addressLine;
    ASSERT_TRUE(digitsBetween(tokenLine, "auth_token ", "", token)) << tokenLine;
    EXPECT_TRUE(isDecimalWithoutLeadingZero(token)) << token;
    const unsigned long port = std::stoul(portText);
    ASSERT_GT(port, 0u);
    ASSERT_LT(port, 65536u);

    EXPECT_TRUE(refusesRequestWithoutToken(static_cast<uint16_t>(port)));
    // The command line reached the engine: its settings file was read.
    EXPECT_TRUE(File::isDirectory(home.path() + "incoming/"));
    EXPECT_TRUE(File::isDirectory(homeDir + "/.config/talvorn/"));

    host.signal(GetParam());
    const int status = host.waitForExit();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(host.restOfOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(StopSignals, TalvornHostTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("SIGTERM")
                                                          : std::string("SIGINT");
                         });

} // namespace
} // namespace engine_test
