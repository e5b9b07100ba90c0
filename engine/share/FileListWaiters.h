#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Requests for the file list that came before any list was built, waiting
// on the engine loop for the first one to be published. Each names its
// owner weakly (a connection's live handle), so a waiter whose owner has
// gone meanwhile is dropped unrun, and forgotten at the next add.
//
// Loop thread only.
class FileListWaiters {
public:
    void add(std::weak_ptr<const void> owner, std::function<void()> ready);
    // Runs every waiter whose owner is still there, once, in the order
    // added; a waiter added by one of them waits for the next wake.
    void wakeAll();
    size_t size() const { return waiters.size(); }

private:
    void forgetGone();

    std::vector<std::pair<std::weak_ptr<const void>, std::function<void()>>> waiters;
};
