// Builds, writes and reads back a flat document of N elements whose
// attributes and text need escaping, for N = 100,000 and 1,000,000, and
// prints the times and their ratio. Writing and parsing are meant to be
// linear, so ten times the elements should cost about ten times the time.
#include <chrono>
#include <cstdio>
#include <string>

#include "SimpleXML.h"

namespace {

typedef std::chrono::steady_clock Clock;

double msSince(Clock::time_point aStart) {
    return std::chrono::duration<double, std::milli>(Clock::now() - aStart).count();
}

struct Timing {
    double build = 0;
    double write = 0;
    double read = 0;
    size_t bytes = 0;
    double total() const { return build + write + read; }
};

Timing run(int aElements) {
    Timing t;
    SimpleXML out;

    auto start = Clock::now();
    out.addTag("FileListing");
    out.stepIn();
    out.addAttrib("Version", 1);
    for (int i = 0; i < aElements; ++i) {
        out.addTag("File", "Tom & Jerry <" + std::to_string(i) + ">");
        out.addChildAttrib("Name", "It's \"file\" #" + std::to_string(i) + " <a&b>.avi");
        out.addChildAttrib("Size", int64_t(i) * 1024);
    }
    out.stepOut();
    t.build = msSince(start);

    start = Clock::now();
    const std::string text = SimpleXML::utf8Header + out.toXML();
    t.write = msSince(start);
    t.bytes = text.size();

    start = Clock::now();
    SimpleXML in;
    in.fromXML(text);
    in.stepIn();
    size_t seen = 0;
    while (in.nextChild())
        seen += in.getChildAttrib("Name").size() > 0;
    t.read = msSince(start);

    if (seen != static_cast<size_t>(aElements))
        std::printf("warning: read %zu of %d elements\n", seen, aElements);
    return t;
}

void print(int aElements, const Timing& t) {
    std::printf("%9d elements, %10zu bytes: build %8.1f ms, write %8.1f ms, read %8.1f ms, total "
                "%8.1f ms\n",
                aElements, t.bytes, t.build, t.write, t.read, t.total());
}

} // namespace

int main() {
    const int small = 100000;
    const int large = 1000000;
    const Timing a = run(small);
    print(small, a);
    const Timing b = run(large);
    print(large, b);
    std::printf("ratio (10x elements): build %.1fx, write %.1fx, read %.1fx, total %.1fx (linear: "
                "about 10x)\n",
                b.build / a.build, b.write / a.write, b.read / a.read, b.total() / a.total());
    return 0;
}
