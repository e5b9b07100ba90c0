/*
 * Starts the port-check script under python3 and takes its port from the first output line, "port
 * N", within START_MSEC. Any other first line, or none in time, leaves servicePort 0 and started()
 * false.
 */
#include "support/PortCheckService.h"

#include <chrono>

#include <unistd.h>

namespace portcheck_test {

namespace {

const char* const SERVICE_SCRIPT = VELMO_TEST_DATA_DIR "/../portcheck_service/portcheck_service.py";
const int START_MSEC = 20000;

using Clock = ChildProcess::Clock;

// Empty, so that nothing is started, when there is no interpreter.
std::vector<std::string> commandLine(const std::vector<std::string>& args) {
    if (!PortCheckService::available())
        return {};
    // The caller's arguments follow the fixed script arguments.
    std::vector<std::string> words = {PortCheckService::PYTHON, SERVICE_SCRIPT, "--max-lifetime",
                                      "300"};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

} // namespace

const char* const PortCheckService::PYTHON = "/usr/bin/python3";

bool PortCheckService::available() {
    return ::access(PYTHON, X_OK) == 0;
}

PortCheckService::PortCheckService(const std::vector<std::string>& args)
    : process(commandLine(args)) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(START_MSEC);
    if (process.readLine(line, deadline) && line.rfind("port ", 0) == 0)
        servicePort = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

// The deadline covers all lines read in this call, and each line without the prefix is consumed
// and lost to later calls.
std::string PortCheckService::next(const std::string& prefix, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::string line;
    while (true) {
        if (!process.readLine(line, deadline))
            return std::string();
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    }
}

} // namespace portcheck_test
