#pragma once

#include <memory>
#include <string>

#include "kit/FactoryBase.h"

// Tells the kit who the plug-in is and makes a Velmo for each object of its
// MIME type on a page. Main thread.
class PluginFactory : public npkit::FactoryBase {
public:
    ~PluginFactory() override;

    std::shared_ptr<npkit::PluginCore> createPlugin(const std::string& mimetype) override;
    void globalPluginInitialize() override;
    void globalPluginDeinitialize() override;

    std::string pluginName() const override;
    std::string pluginDescription() const override;
    std::string mimeDescription() const override;
};
