#pragma once

// Helpers shared by the plug-in's tests: an engine home with settings that
// keep everything on loopback, a small HTTP client for the engine's API, the
// plug-in's worker threads, and a child process per scenario (the plug-in
// keeps one engine per process, so every scenario needs a fresh one).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plugin_test {

using namespace std::chrono_literals;

// Generous: bounds waits for things that take a second or two, also under
// sanitizers on a loaded machine.
constexpr std::chrono::seconds WAIT_LIMIT{60};

// Writes HOME/.config/talvorn/conf.xml: API on any free port, hub and port
// checker on a closed loopback port, passive mode, any free ports.
void writeEngineSettings(const std::string& home);

struct HttpAnswer {
    int status = 0; // 0: no answer
    std::string body;
};

// GET path (with its query) from 127.0.0.1:port, bounded by WAIT_LIMIT.
HttpAnswer httpGet(uint16_t port, const std::string& path);

// Parses "http://127.0.0.1:<port>/"; 0 when address has another form.
uint16_t loopbackPort(const std::string& address);

bool isDecimal(const std::string& text);

// Checks condition every few milliseconds until it holds; false when the
// limit passed first.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = WAIT_LIMIT);

// The threads of this process with that name (as /proc shows it).
size_t threadsNamed(const std::string& name);

// Runs body in a forked child of this (single-threaded) test process and
// waits for it within limit; the child's failed assertions fail the test.
// The child ends with exit(), so the plug-in's exit path runs every time.
::testing::AssertionResult runInChild(const std::function<void()>& body, std::chrono::seconds limit);

} // namespace plugin_test
