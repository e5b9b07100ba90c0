#include "Browser.h"

#include <cstring>
#include <thread>

namespace npkit {

namespace {

// Written once by NP_Initialize on the main thread before any instance
// exists; read-only afterwards.
NPNetscapeFuncs table{};
std::thread::id mainThread;

} // namespace

void Browser::install(const NPNetscapeFuncs* functions) {
    table = NPNetscapeFuncs{};
    // An older browser has a shorter table: only what it has is copied, and
    // the slots past it stay null.
    const size_t available = functions->size < sizeof(table) ? functions->size : sizeof(table);
    std::memcpy(&table, functions, available);
    mainThread = std::this_thread::get_id();
}

const NPNetscapeFuncs& Browser::functions() {
    return table;
}

bool Browser::isMainThread() {
    return std::this_thread::get_id() == mainThread;
}

char* Browser::copyString(const std::string& text) {
    auto* copy = static_cast<char*>(table.memalloc(static_cast<uint32_t>(text.size() + 1)));
    if (copy) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

NPIdentifier Browser::identifier(const std::string& name) {
    return table.getstringidentifier(name.c_str());
}

std::string Browser::identifierName(NPIdentifier id) {
    if (!table.identifierisstring(id))
        return std::string();
    NPUTF8* name = table.utf8fromidentifier(id);
    if (!name)
        return std::string();
    std::string result(name);
    table.memfree(name);
    return result;
}

} // namespace npkit
