// Feeds arbitrary text to the XML reader: every input must either parse or
// throw SimpleXMLException, and a parsed document must write out again.
#include "SimpleXML.h"
#include "SimpleXMLException.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SimpleXML xml;
    try {
        xml.fromXML(text);
    } catch (const SimpleXMLException&) {
        return 0;
    }
    (void)xml.toXML();
    return 0;
}
