/*
 * Each hold returns a Hold that releases its list when destroyed, while a static map counts holds
 * per list address and held sums each distinct list's size once.
 */
#include "clients/dc/FileListReferences.h"

// Keeps the list alive for one output and counts it out when dropped.
class FileListReferences::Hold {
public:
    explicit Hold(std::shared_ptr<const std::string> aList) : list(std::move(aList)) {}
    // Runs before the member list is destroyed, so release can still read the list's size.
    ~Hold() { FileListReferences::release(list.get()); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    std::shared_ptr<const std::string> list;
};

std::map<const std::string*, size_t> FileListReferences::holders;
size_t FileListReferences::held = 0;

std::shared_ptr<const void> FileListReferences::hold(const std::shared_ptr<const std::string>& list) {
    if (!list)
        return nullptr;
    auto found = holders.find(list.get());
    if (found != holders.end()) {
        ++found->second;
    } else {
        // Only a new list meets the bound; with nothing held, even a 100 MiB list is admitted.
        if (held > 0 && held + list->size() > MAX_BYTES)
            return nullptr;
        holders.emplace(list.get(), 1);
        held += list->size();
    }
    return std::make_shared<const Hold>(list);
}

void FileListReferences::release(const std::string* list) {
    auto found = holders.find(list);
    // A list still held by another output keeps its bytes counted.
    if (found == holders.end() || --found->second > 0)
        return;
    held -= list->size();
    holders.erase(found);
}
