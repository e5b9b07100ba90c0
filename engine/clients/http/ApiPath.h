#pragma once

#include <string>

// Local file-system paths as the local API receives them ("/share/add",
// the DownloadDirectory setting). They are kept, compared and later opened
// as text, so a path must be stored in the one form that names its item:
// "." and ".." resolved and doubled separators gone, or a share of
// "<dir>/sub/../sub" would be a second root that no scan ever matches. A
// zero byte names nothing: every system call would cut the path there.
// Stateless; any thread.
class ApiPath {
public:
    static bool hasZeroByte(const std::string& text);
    // Starts at the file-system root ("/", or a backslash, which the engine
    // reads as "/"). Anything else would be taken from the root anyway
    // ("dir" as "/dir"), which is not what the user named.
    static bool isAbsolute(const std::string& text);
    // Backslashes as "/", a leading "/", and the segments "", "." and ".."
    // resolved by the text alone (".." above the root stays at the root).
    // No final "/": Path adds one for folders.
    static std::string normalized(const std::string& text);
};
