#pragma once

#include <memory>
#include <string>

namespace npkit {

class PluginCore;

// What a plug-in library tells the kit about itself and how it makes its
// cores. The library defines getFactoryInstance; the kit calls it from the
// browser's main thread.
class FactoryBase {
public:
    virtual ~FactoryBase() = default;

    virtual std::shared_ptr<PluginCore> createPlugin(const std::string& mimetype) = 0;
    // Once when the browser initialises the library, and when it shuts it
    // down (some browsers never do).
    virtual void globalPluginInitialize() {}
    virtual void globalPluginDeinitialize() {}

    virtual std::string pluginName() const = 0;
    virtual std::string pluginDescription() const = 0;
    // "type:extensions:description;" for each MIME type served.
    virtual std::string mimeDescription() const = 0;
};

// Defined by the plug-in library.
std::shared_ptr<FactoryBase> getFactoryInstance();

} // namespace npkit
