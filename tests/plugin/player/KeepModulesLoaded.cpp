// libvlc unloads its modules (dlclose) when they are released. Memory a
// module leaves allocated, on a thread of its own, then shows in the leak
// check with frames that have no name, and no suppression can name them.
// The media player's tests keep every library loaded once it is loaded:
// this definition stands before the C library's for every library the
// process loads (the executable exports it, see CMakeLists.txt), so those
// frames name the module's file (see libvlc-leaks.supp). Nothing in these
// tests unloads a library it needs to load afresh.
extern "C" int dlclose(void*) {
    return 0;
}
