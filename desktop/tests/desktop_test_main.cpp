// The desktop tests run under Xvfb (with-xvfb) with one QApplication for
// the whole program; home and XDG folders point into a private temporary
// folder, so nothing of the user's own desktop is read or changed.

#include <QApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/TempDir.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    TempDir scratch;
    const std::string home = scratch.path() + "home";
    QDir().mkpath(QString::fromStdString(home + "/run"));
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    ::unsetenv("QTWEBKIT_PLUGIN_PATH");
    ::chmod((home + "/run").c_str(), 0700);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmo"));
    QApplication::setOrganizationName(QStringLiteral("Ostrel"));
    return RUN_ALL_TESTS();
}
