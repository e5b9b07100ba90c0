#include "support/CallOnLoop.h"

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "support/FunctionTask.h"

bool callOnLoop(Poller& loop, std::function<void()> fn, std::chrono::milliseconds timeout) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    loop.addTask(new FunctionTask([fn = std::move(fn), done] {
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }));
    if (result.wait_for(timeout) != std::future_status::ready)
        return false;
    result.get();
    return true;
}
