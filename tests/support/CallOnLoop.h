#pragma once

#include <chrono>
#include <functional>

class Poller;

// Runs fn on the thread running loop and waits for it; rethrows what fn
// threw. False when it did not run within timeout: fn must then own
// whatever it writes to, as it may still run after the return.
bool callOnLoop(Poller& loop, std::function<void()> fn, std::chrono::milliseconds timeout);
