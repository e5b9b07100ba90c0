#include "netcore/AsyncTask.h"

#include "netcore/Poller.h"

// One hop of the chain. While posted, the step owns the AsyncTask: a step
// that is destroyed without having run (its loop went away) deletes it.
class AsyncTask::Step : public Poller::Task {
public:
    typedef void (AsyncTask::*Action)();

    Step(AsyncTask* aTask, Action anAction) : Poller::Task(false), task(aTask), action(anAction) {}
    ~Step() override { delete task; }
    // Each step names both loops of the run that started the chain.
    bool boundToRun() const override { return true; }

    void run() override {
        // The action hands the task on to the next step, or deletes it.
        AsyncTask* current = task;
        task = nullptr;
        (current->*action)();
    }

private:
    AsyncTask* task;
    Action action;
};

class AsyncTask::initTask : public AsyncTask::Step {
public:
    explicit initTask(AsyncTask* aTask) : Step(aTask, &AsyncTask::_initTask) {}
};

class AsyncTask::preExecuteTask : public AsyncTask::Step {
public:
    explicit preExecuteTask(AsyncTask* aTask) : Step(aTask, &AsyncTask::_preExecute) {}
};

class AsyncTask::executeTask : public AsyncTask::Step {
public:
    explicit executeTask(AsyncTask* aTask) : Step(aTask, &AsyncTask::_run) {}
};

class AsyncTask::postExecuteTask : public AsyncTask::Step {
public:
    explicit postExecuteTask(AsyncTask* aTask) : Step(aTask, &AsyncTask::_postExecute) {}
};

AsyncTask::AsyncTask(Poller* aMainPoller, Poller* aWorkerPoller)
    : mainPoller(aMainPoller), workerPoller(aWorkerPoller) {}

AsyncTask::~AsyncTask() = default;

void AsyncTask::preExecute() {}

void AsyncTask::postExecute() {}

void AsyncTask::Execute() {
    workerPoller->addTask(new initTask(this));
}

void AsyncTask::_initTask() {
    mainPoller->addTask(new preExecuteTask(this));
}

void AsyncTask::_preExecute() {
    try {
        preExecute();
    } catch (...) {
        delete this;
        throw;
    }
    workerPoller->addTask(new executeTask(this));
}

void AsyncTask::_run() {
    try {
        run();
    } catch (...) {
        delete this;
        throw;
    }
    mainPoller->addTask(new postExecuteTask(this));
}

void AsyncTask::_postExecute() {
    struct Release {
        AsyncTask* task;
        ~Release() { delete task; }
    } release{this};
    postExecute();
}
