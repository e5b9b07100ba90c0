#pragma once

#include <algorithm>
#include <vector>

// Keeps a list of listeners (not owned) and fires one event at them.
//
// A listener interface L declares `template <int I> struct X { enum { TYPE = I }; };`
// and one `virtual void on(X<0>, Argument) = 0;` the tag only selects the event.
template <class L>
class Speaker {
public:
    virtual ~Speaker() = default;

    void addListener(L* listener) {
        if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end())
            listeners.push_back(listener);
    }

    void removeListener(L* listener) {
        auto it = std::find(listeners.begin(), listeners.end(), listener);
        if (it != listeners.end())
            listeners.erase(it);
    }

    // Walks a copy of the list, so a listener may add or remove listeners
    // (or fire again) from inside on() without disturbing this firing.
    template <class Arg>
    void fire(typename L::template X<0> type, Arg&& argument) {
        const std::vector<L*> firing(listeners);
        for (L* listener : firing)
            listener->on(type, argument);
    }

protected:
    std::vector<L*> listeners;
};
