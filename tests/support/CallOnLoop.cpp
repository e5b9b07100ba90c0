#include "support/CallOnLoop.h"

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "netcore/Poller.h"

namespace {

class FunctionTask : public Poller::Task {
public:
    FunctionTask(std::function<void()> aFn, std::shared_ptr<std::promise<void>> aDone)
        : fn(std::move(aFn)), done(std::move(aDone)) {}

    void run() override {
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }

private:
    std::function<void()> fn;
    std::shared_ptr<std::promise<void>> done;
};

} // namespace

bool callOnLoop(Poller& loop, std::function<void()> fn, std::chrono::milliseconds timeout) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    loop.addTask(new FunctionTask(std::move(fn), done));
    if (result.wait_for(timeout) != std::future_status::ready)
        return false;
    result.get();
    return true;
}
