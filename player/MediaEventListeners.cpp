#include "MediaEventListeners.h"

#include <algorithm>

#include "kit/JSObject.h"
#include "kit/ScriptError.h"

namespace {

// The page hands the same function over as the same page object.
bool sameFunction(const std::shared_ptr<npkit::JSObject>& a, const std::shared_ptr<npkit::JSObject>& b) {
    return a->object() == b->object();
}

} // namespace

void MediaEventListeners::add(PlayerEvent event, const std::shared_ptr<npkit::JSObject>& listener) {
    auto& list = listeners[event];
    if (std::none_of(list.begin(), list.end(), [&](const auto& known) { return sameFunction(known, listener); }))
        list.push_back(listener);
}

void MediaEventListeners::remove(PlayerEvent event, const std::shared_ptr<npkit::JSObject>& listener) {
    auto it = listeners.find(event);
    if (it == listeners.end())
        return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& known) { return sameFunction(known, listener); }),
               list.end());
}

void MediaEventListeners::dispatch(PlayerEvent event, const npkit::VariantList& args) {
    auto it = listeners.find(event);
    if (it == listeners.end())
        return;
    const auto calls = it->second;
    for (const auto& listener : calls) {
        try {
            listener->invokeDefault(args);
        } catch (const npkit::ScriptError&) {
            // The listener threw, or the instance ended during an earlier
            // listener; the next ones then fail the same quiet way.
        }
    }
}

void MediaEventListeners::clear() {
    listeners.clear();
}
