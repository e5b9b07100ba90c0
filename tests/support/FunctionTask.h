#pragma once

#include <functional>
#include <utility>

#include "netcore/Poller.h"

// A task that runs a function on the thread of the loop it is posted to,
// for tests that hand work to a loop (Poller::addTask); the loop deletes it
// after its run, or unrun when the loop goes first.
class FunctionTask : public Poller::Task {
public:
    explicit FunctionTask(std::function<void()> aFunction) : function(std::move(aFunction)) {}
    void run() override { function(); }

private:
    std::function<void()> function;
};
