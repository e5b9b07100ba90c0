#pragma once

#include <string>
#include <vector>

// Catches a descriptor number given up while an epoll instance of this
// process may still be told about it. The loop's base hands epoll the
// changes of one pass at its next wait (libevent's change list): the
// deletion of a descriptor's events reaches epoll only then, by number. A
// number closed before that can meanwhile name a file another thread has
// opened (the sync thread's folder, a download's data file), and the late
// deletion reaches that file instead.
//
// The test program's own epoll_ctl() and close() stand in for the C
// library's (the engine is linked in statically, and libevent's calls come
// to the program's definitions too). epoll_ctl keeps, at all times, which
// numbers each epoll descriptor was given (added and not yet deleted); while
// armed, close() records each number closed while an epoll descriptor still
// has it. Arm and disarm while the loop is not closing anything.
namespace watched_closes {

void arm();
// What was closed while epoll still had it since arm, one line each
// ("descriptor 12 (socket:[4711]) while epoll 3 had it"); disarms.
std::vector<std::string> disarm();

} // namespace watched_closes
