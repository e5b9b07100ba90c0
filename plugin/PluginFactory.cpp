/*
 * Gives the kit the plug-in's identity strings and makes a new Velmo for each embedded object; the
 * library-wide hooks make and release the process-wide engine adapter through Velmo's static pair.
 */
#include "PluginFactory.h"

#include "Velmo.h"

PluginFactory::~PluginFactory() = default;

std::shared_ptr<npkit::PluginCore> PluginFactory::createPlugin(const std::string&) {
    return std::make_shared<Velmo>();
}

void PluginFactory::globalPluginInitialize() {
    Velmo::StaticInitialize();
}

void PluginFactory::globalPluginDeinitialize() {
    Velmo::StaticDeinitialize();
}

std::string PluginFactory::pluginName() const {
    return "VelmoPlugin_x86_64";
}

std::string PluginFactory::pluginDescription() const {
    return "Velmo is a P2P network.";
}

std::string PluginFactory::mimeDescription() const {
    return "application/x-velmo::Velmo is a P2P network.;";
}

std::shared_ptr<npkit::FactoryBase> npkit::getFactoryInstance() {
    // Made on the first call; every later call returns the same factory.
    static const std::shared_ptr<npkit::FactoryBase> factory = std::make_shared<PluginFactory>();
    return factory;
}
