#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "netcore/AsyncTask.h"
#include "netcore/Poller.h"
#include "support/LoopRunner.h"

namespace {

// Where each step ran, recorded by the steps themselves; read by the test
// after the chain ended.
struct Trace {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> steps;
    std::atomic<bool> deleted{false};

    void add(const std::string& step) {
        std::lock_guard<std::mutex> lock(mutex);
        steps.emplace_back(step, std::this_thread::get_id());
    }
};

class TracingTask : public AsyncTask {
public:
    TracingTask(Poller* main, Poller* worker, Trace& aTrace) : AsyncTask(main, worker), trace(aTrace) {}
    ~TracingTask() override { trace.deleted = true; }

protected:
    void preExecute() override { trace.add("preExecute"); }
    void run() override {
        trace.add("run");
        result = 42;
    }
    void postExecute() override { trace.add(result == 42 ? "postExecute" : "postExecute without result"); }

private:
    Trace& trace;
    int result = 0;
};

} // namespace

TEST(AsyncTaskTest, StepsRunInOrderOnTheirLoopsAndTheTaskDeletesItself) {
    Poller mainPoller, workerPoller;
    LoopRunner main(mainPoller), worker(workerPoller);
    main.start();
    worker.start();
    Trace trace;
    ASSERT_TRUE(main.call([&] { (new TracingTask(&mainPoller, &workerPoller, trace))->Execute(); }));
    ASSERT_TRUE(main.waitFor([&] { return trace.deleted.load(); }));
    std::lock_guard<std::mutex> lock(trace.mutex);
    ASSERT_EQ(trace.steps.size(), 3u);
    EXPECT_EQ(trace.steps[0].first, "preExecute");
    EXPECT_EQ(trace.steps[0].second, main.loopThreadId());
    EXPECT_EQ(trace.steps[1].first, "run");
    EXPECT_EQ(trace.steps[1].second, worker.loopThreadId());
    EXPECT_EQ(trace.steps[2].first, "postExecute");
    EXPECT_EQ(trace.steps[2].second, main.loopThreadId());
}

TEST(AsyncTaskTest, ChainCutByAStoppedLoopDeletesTheTaskWithoutRunningTheRest) {
    Trace trace;
    {
        Poller mainPoller;
        Poller workerPoller; // never runs: the first hop stays queued there
        (new TracingTask(&mainPoller, &workerPoller, trace))->Execute();
    }
    EXPECT_TRUE(trace.deleted);
    EXPECT_TRUE(trace.steps.empty());
}
