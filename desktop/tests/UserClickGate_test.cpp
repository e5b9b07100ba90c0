// The gate in front of the system browser: what counts as a user's action,
// one opening per action, the action's lifetime and the cap per second.

#include "UserClickGate.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace desktop_test {
namespace {

struct GateFixture {
    GateFixture() : gate(&widget, [this] { return now; }) {
        widget.resize(200, 100);
        widget.show();
    }
    // A click as the window system delivers it.
    void click() { QTest::mouseClick(&widget, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50)); }

    qint64 now = 100000;
    QWidget widget;
    UserClickGate gate;
};

TEST(UserClickGate, EachUserActionAllowsOneOpeningWithinItsLifetime) {
    GateFixture f;
    EXPECT_FALSE(f.gate.take()) << "no action yet";
    f.click();
    EXPECT_TRUE(f.gate.take());
    EXPECT_FALSE(f.gate.take()) << "the action is used up";

    f.now += 2000;
    QTest::keyClick(&f.widget, Qt::Key_Return);
    EXPECT_TRUE(f.gate.take());
    QTest::keyClick(&f.widget, Qt::Key_A);
    EXPECT_FALSE(f.gate.take()) << "a letter activates nothing";

    f.click();
    f.now += UserClickGate::ActionLifetimeMs + 1;
    EXPECT_FALSE(f.gate.take()) << "the action is too old";

    // Events a program sends itself are no user's.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(50, 50), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(50, 50), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(&f.widget, &press);
    QCoreApplication::sendEvent(&f.widget, &release);
    EXPECT_FALSE(f.gate.take());
}

TEST(UserClickGate, FastClicksOpenAtMostTwoASecond) {
    GateFixture f;
    f.now += 5000;
    int opened = 0;
    for (int i = 0; i < 10; ++i) {
        f.click();
        opened += f.gate.take() ? 1 : 0;
        f.now += 50;
    }
    EXPECT_EQ(opened, UserClickGate::MaxOpeningsPerSecond);
    f.now += 1000;
    f.click();
    EXPECT_TRUE(f.gate.take()) << "a second later the cap is free again";
}

} // namespace
} // namespace desktop_test
