#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "netcore/AsyncTask.h"
#include "netcore/Poller.h"
#include "support/FunctionTask.h"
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

// An engine run ends while a step waits on the main loop, which runs again
// in the next run, and the worker loop it would hand the task to is gone:
// the main loop's run-bound tasks are discarded before it runs again,
// deleting the task without running the rest.
TEST(AsyncTaskTest, StepLeftOnALoopThatRunsAgainIsDiscardedWithoutRunning) {
    Trace trace;
    Poller mainPoller;
    {
        Poller workerPoller;
        LoopRunner worker(workerPoller);
        worker.start();
        (new TracingTask(&mainPoller, &workerPoller, trace))->Execute();
        // Posted after the first hop: once it ran, the next step waits on
        // the main loop, which is not running.
        ASSERT_TRUE(worker.call([] {}));
    }
    // Work of the loop's own, queued meanwhile, stays.
    bool ownWorkRan = false;
    mainPoller.addTask(new FunctionTask([&] { ownWorkRan = true; }));
    EXPECT_FALSE(trace.deleted);
    mainPoller.discardRunBoundTasks();
    EXPECT_TRUE(trace.deleted);

    LoopRunner main(mainPoller);
    main.start();
    ASSERT_TRUE(main.call([] {}));
    EXPECT_TRUE(ownWorkRan);
    std::lock_guard<std::mutex> lock(trace.mutex);
    EXPECT_TRUE(trace.steps.empty());
}
