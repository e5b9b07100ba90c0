#include "share/FileListWaiters.h"

#include <algorithm>

void FileListWaiters::add(std::weak_ptr<const void> owner, std::function<void()> ready) {
    forgetGone();
    waiters.emplace_back(std::move(owner), std::move(ready));
}

void FileListWaiters::wakeAll() {
    auto woken = std::move(waiters);
    waiters.clear();
    for (auto& waiter : woken)
        if (!waiter.first.expired())
            waiter.second();
}

// Owners that never see a list (peers that ask and leave while the first
// list is still being built) cost nothing once gone.
void FileListWaiters::forgetGone() {
    waiters.erase(std::remove_if(waiters.begin(), waiters.end(),
                                 [](const auto& waiter) { return waiter.first.expired(); }),
                  waiters.end());
}
