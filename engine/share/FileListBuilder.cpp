/*
 * Runs a worker thread that rebuilds the file lists when a build is due. begin starts the thread
 * with one due, and wake marks one due and signals. run's loop clears the flag, builds without the
 * mutex, and then rests for as long as the build took if a change arrived meanwhile. snapshotTaken
 * clears the flag from inside the build, so only changes made after the snapshot cause another
 * run. end raises stopping, which both the waits and the build watch, and joins the thread.
 */
#include "share/FileListBuilder.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "Exception.h"

FileListBuilder::FileListBuilder(Build aBuild) : build(std::move(aBuild)) {}

FileListBuilder::~FileListBuilder() {
    end();
}

void FileListBuilder::begin() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (running)
            return;
        running = true;
        due = true;
        stopping = false;
    }
    start();
}

void FileListBuilder::wake() {
    std::lock_guard<std::mutex> guard(mutex);
    due = true;
    wakeUp.notify_one();
}

void FileListBuilder::snapshotTaken() {
    std::lock_guard<std::mutex> guard(mutex);
    due = false;
}

void FileListBuilder::end() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!running)
            return;
        stopping = true;
        wakeUp.notify_one();
    }
    // Joined outside the lock, because run needs the mutex to see stopping and leave its loop.
    join();
    std::lock_guard<std::mutex> guard(mutex);
    running = false;
}

void FileListBuilder::run() {
    lowerOwnPriority();
    std::unique_lock<std::mutex> lock(mutex);
    while (waitForWork(lock)) {
        // Cleared before the build, so a wake during it sets the flag again and is not lost.
        due = false;
        lock.unlock();
        const auto started = std::chrono::steady_clock::now();
        buildOnce();
        const auto took = std::chrono::steady_clock::now() - started;
        lock.lock();
        // Changed since the build's snapshot: rest before the next one.
        if (due)
            wakeUp.wait_for(lock, took, [this] { return stopping.load(); });
    }
}

bool FileListBuilder::waitForWork(std::unique_lock<std::mutex>& lock) {
    wakeUp.wait(lock, [this] { return due || stopping; });
    return !stopping;
}

// A failing build (memory) must not end the thread: the next change tries
// again, and the lists published before stay.
void FileListBuilder::buildOnce() {
    try {
        // The build gets stopping so that end can cut it short.
        build(stopping);
    } catch (const Exception& e) {
        std::fprintf(stderr, "File list build failed: %s\n", e.what().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "File list build failed: %s\n", e.what());
    }
}
