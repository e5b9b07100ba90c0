#include "UPnPLibrary.h"

#include <atomic>

#include "MiniUPnPcLibrary.h"

namespace {

// Constant-initialised, so a host program may install its library from a
// static initialiser of its own.
std::atomic<UPnPLibrary*> installed{nullptr};

} // namespace

UPnPLibrary& UPnPLibrary::standard() {
    if (UPnPLibrary* library = installed.load())
        return *library;
    static MiniUPnPcLibrary miniupnpc;
    return miniupnpc;
}

void UPnPLibrary::setStandard(UPnPLibrary* library) {
    installed.store(library);
}
