#include "XvfbDisplay.h"

#include <csignal>

#include "PluginTestSupport.h"

// Last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

XvfbDisplay::XvfbDisplay() {
    // -displayfd 1: the server writes the display number it took to its
    // output once it accepts connections.
    server = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"});
    std::string number;
    if (!server->running() ||
        !server->readLine(number, ChildProcess::Clock::now() + plugin_test::WAIT_LIMIT) || number.empty()) {
        failure = "Xvfb did not start";
        return;
    }
    const std::string name = ":" + number;
    connection = XOpenDisplay(name.c_str());
    if (!connection)
        failure = "cannot open display " + name;
}

XvfbDisplay::~XvfbDisplay() {
    if (connection)
        XCloseDisplay(connection);
    if (server && server->running()) {
        server->signal(SIGTERM);
        server->waitForExit(ChildProcess::Clock::now() + plugin_test::WAIT_LIMIT);
    }
}
