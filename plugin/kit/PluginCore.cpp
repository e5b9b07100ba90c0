/*
 * Holds the host and parameters the kit hands in and caches the scripting object, so createJSAPI
 * runs once until releaseRootJSAPI clears the cache.
 */
#include "PluginCore.h"

#include "BrowserHost.h"
#include "JSAPI.h"

namespace npkit {

PluginCore::PluginCore() = default;

PluginCore::~PluginCore() = default;

void PluginCore::setHost(std::shared_ptr<BrowserHost> host) {
    browserHost = std::move(host);
}

void PluginCore::setParams(std::map<std::string, std::string> params) {
    parameters = std::move(params);
}

std::optional<std::string> PluginCore::getParam(const std::string& name) const {
    auto it = parameters.find(name);
    if (it == parameters.end())
        return std::nullopt;
    return it->second;
}

std::shared_ptr<JSAPI> PluginCore::getRootJSAPI() {
    // If createJSAPI returns null the cache stays empty, so the next call tries again.
    if (!rootJSAPI)
        rootJSAPI = createJSAPI();
    return rootJSAPI;
}

void PluginCore::releaseRootJSAPI() {
    rootJSAPI.reset();
}

} // namespace npkit
