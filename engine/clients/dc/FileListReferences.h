#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

// The file lists that the outputs of client-to-client connections send by
// reference, each counted once however many outputs hold it, under a bound
// on their bytes. The share keeps one list of each form, but a list it has
// replaced (the share changed) lives on while an output still holds it; a
// share changing under many peers that read slowly could so pile up lists.
// A list no output holds yet is handed out only while the bound allows, or
// when no list is held at all (a list larger than the bound is still
// served, one at a time).
//
// Loop thread only: outputs release their holds in libevent's clean-up,
// which runs on the loop that owns them.
class FileListReferences {
public:
    static constexpr size_t MAX_BYTES = 64 * 1024 * 1024;

    // A hold on `list` for one output (release it by dropping it), or null
    // when the bound refuses a new list.
    static std::shared_ptr<const void> hold(const std::shared_ptr<const std::string>& list);
    // Bytes of the distinct lists held now.
    static size_t heldBytes() { return held; }

private:
    class Hold;
    static void release(const std::string* list);

    // Per list held: how many outputs hold it.
    static std::map<const std::string*, size_t> holders;
    static size_t held;
};
