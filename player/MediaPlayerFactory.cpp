/*
 * Tells the kit the player's name, description and MIME type, and makes a new MediaPlayerPlugin
 * for each object on a page, whatever mimetype string it is given.
 */
#include "MediaPlayerFactory.h"

#include "MediaPlayerPlugin.h"

std::shared_ptr<npkit::PluginCore> MediaPlayerFactory::createPlugin(const std::string&) {
    return std::make_shared<MediaPlayerPlugin>();
}

std::string MediaPlayerFactory::pluginName() const {
    return "VelmoMediaPlayer";
}

std::string MediaPlayerFactory::pluginDescription() const {
    return "Velmo media player: plays films inside the page while they download.";
}

std::string MediaPlayerFactory::mimeDescription() const {
    return "application/x-fb-vlc::Velmo media player;";
}

// One factory for the whole library, made on the first call and returned to every later caller.
std::shared_ptr<npkit::FactoryBase> npkit::getFactoryInstance() {
    static const std::shared_ptr<npkit::FactoryBase> factory = std::make_shared<MediaPlayerFactory>();
    return factory;
}
