/*
 * Tests Speaker's listener list through a one-event interface. Writer fires Written, and each
 * Recorder appends "<name><chunk>" to a shared log. A Recorder may also run an action from inside
 * on(), which lets a listener change the list or fire again mid-event.
 */
#include "Speaker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

class ChunkListener {
public:
    // Each event is its own tag type, so the listener's on overloads are chosen by type.
    template <int I>
    struct X {
        enum { TYPE = I };
    };
    typedef X<0> Written;

    virtual ~ChunkListener() = default;
    virtual void on(Written, int chunk) = 0;
};

class Writer : public Speaker<ChunkListener> {
public:
    void written(int chunk) { fire(ChunkListener::Written(), chunk); }
};

// Records each event as "<name><chunk>" into a shared log.
class Recorder : public ChunkListener {
public:
    Recorder(std::string aName, std::vector<std::string>& aLog) : name(std::move(aName)), log(aLog) {}

    void on(Written, int chunk) override {
        log.push_back(name + std::to_string(chunk));
        if (action)
            action(chunk);
    }

    std::function<void(int)> action;

private:
    std::string name;
    std::vector<std::string>& log;
};

using Log = std::vector<std::string>;

} // namespace

// Adding a twice still gives one delivery per event, and removing a listener never added changes
// nothing.
TEST(SpeakerTest, FiresEachListenerOnceInOrderAdded) {
    Log log;
    Recorder a("a", log), b("b", log), absent("x", log);
    Writer writer;
    writer.addListener(&a);
    writer.addListener(&b);
    writer.addListener(&a);
    writer.removeListener(&absent);

    writer.written(1);
    EXPECT_EQ(log, (Log{"a1", "b1"}));

    writer.removeListener(&a);
    writer.written(2);
    EXPECT_EQ(log, (Log{"a1", "b1", "b2"}));
}

// b still receives event 1 after being removed during it, and c does not. Changes made while
// firing apply only from the next event.
TEST(SpeakerTest, ChangesFromInsideOnApplyToLaterEvents) {
    Log log;
    Recorder a("a", log), b("b", log), late("c", log);
    Writer writer;
    writer.addListener(&a);
    writer.addListener(&b);
    a.action = [&](int) {
        writer.removeListener(&b);
        writer.addListener(&late);
    };

    writer.written(1);
    EXPECT_EQ(log, (Log{"a1", "b1"}));

    a.action = nullptr;
    writer.written(2);
    EXPECT_EQ(log, (Log{"a1", "b1", "a2", "c2"}));
}

// The nested event reaches c, added just before it, while the outer event still ends with b1.
TEST(SpeakerTest, ListenerMayFireAgainFromInsideOn) {
    Log log;
    Recorder a("a", log), b("b", log), c("c", log);
    Writer writer;
    writer.addListener(&a);
    writer.addListener(&b);
    a.action = [&](int chunk) {
        if (chunk == 1) {
            writer.addListener(&c);
            writer.written(2);
        }
    };

    writer.written(1);
    // The outer event still reaches exactly the listeners it started with.
    EXPECT_EQ(log, (Log{"a1", "a2", "b2", "c2", "b1"}));
}
