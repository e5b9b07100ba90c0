#pragma once

class Poller;

// A piece of slow work run on a worker loop's thread with its result brought
// back to the main loop, without locks: the steps are posted in turn to the
// two loops, so between two steps the task belongs to exactly one thread.
//
//   Execute (main) -> init hop (worker) -> preExecute (main)
//                  -> run (worker) -> postExecute (main) -> deleted
//
// Create it with new; after Execute the chain owns it. Data that run
// produces is kept in the subclass's fields and read by postExecute. If a
// loop is destroyed before the chain ends, the pending step is discarded
// with it and the task is deleted there without running its remaining
// steps.
class AsyncTask {
public:
    AsyncTask(Poller* aMainPoller, Poller* aWorkerPoller);
    virtual ~AsyncTask();

    AsyncTask(const AsyncTask&) = delete;
    AsyncTask& operator=(const AsyncTask&) = delete;

    // Called on the main loop's thread; returns at once.
    void Execute();

protected:
    virtual void preExecute();
    virtual void postExecute();
    virtual void run() = 0;

    Poller* getMainPoller() const { return mainPoller; }
    Poller* getWorkerPoller() const { return workerPoller; }

private:
    class Step;
    class initTask;
    class preExecuteTask;
    class executeTask;
    class postExecuteTask;

    void _initTask();
    void _preExecute();
    void _run();
    void _postExecute();

    Poller* mainPoller;
    Poller* workerPoller;
};
