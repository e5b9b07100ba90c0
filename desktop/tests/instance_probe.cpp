// Test tool: decides, like the program, whether it is the first instance for
// the id given, prints "first" or "later", and (when first) keeps listening
// until its standard input closes.

#include "LocalInstancePeer.h"

#include <QCoreApplication>

#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    LocalInstancePeer peer(QString::fromLocal8Bit(argc > 1 ? argv[1] : "Probe"));
    const bool later = peer.isClient();
    std::printf("%s\n", later ? "later" : "first");
    std::fflush(stdout);
    if (!later) {
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
    }
    return 0;
}
