#pragma once

#include <memory>
#include <string>

#include "kit/FactoryBase.h"

// Tells the kit who the media player is and makes a MediaPlayerPlugin for
// each object of its MIME type on a page. Main thread.
class MediaPlayerFactory : public npkit::FactoryBase {
public:
    std::shared_ptr<npkit::PluginCore> createPlugin(const std::string& mimetype) override;

    std::string pluginName() const override;
    std::string pluginDescription() const override;
    std::string mimeDescription() const override;
};
