#pragma once

#include <map>
#include <memory>
#include <vector>

#include "PlayerEvent.h"
#include "kit/Variant.h"

namespace npkit {
class JSObject;
}

// The page functions listening to each player event, called in the order
// they were added; a function added twice for one event is called once.
//
// Threads: the browser's main thread only (the page adds and removes them,
// and events are delivered there).
class MediaEventListeners {
public:
    void add(PlayerEvent event, const std::shared_ptr<npkit::JSObject>& listener);
    void remove(PlayerEvent event, const std::shared_ptr<npkit::JSObject>& listener);
    // Calls each listener with args; a listener that throws does not stop
    // the others. Listeners added or removed meanwhile take effect from the
    // next event.
    void dispatch(PlayerEvent event, const npkit::VariantList& args);
    void clear();

private:
    std::map<PlayerEvent, std::vector<std::shared_ptr<npkit::JSObject>>> listeners;
};
