/*
 * Splits on either separator and rebuilds the path from a stack of segments, so the result comes
 * from the text alone and no file is read.
 */
#include "ApiPath.h"

#include <vector>

bool ApiPath::hasZeroByte(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

bool ApiPath::isAbsolute(const std::string& text) {
    return !text.empty() && (text[0] == '/' || text[0] == '\\');
}

std::string ApiPath::normalized(const std::string& text) {
    std::vector<std::string> segments;
    size_t start = 0;
    // The <= also reads the last segment, or the empty one after a trailing separator: "a/../b/"
    // pushes "a", pops it at "..", pushes "b", skips "" and yields "/b".
    while (start <= text.size()) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string segment = text.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string path;
    for (const std::string& segment : segments)
        path += "/" + segment;
    return path.empty() ? std::string("/") : path;
}
