#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TalvornAdapter.h"
#include "kit/PluginCore.h"
#include "kit/Variant.h"

// The plug-in object on a page. It gives the page its scripting object and
// forwards the engine questions to the process-wide adapter.
//
// Threads: the kit's hooks run on the browser's main thread; isTalvornRunning,
// startTalvorn and getTalvornInfo are also called by worker threads (the
// adapter is thread-safe). The adapter handle is kept for the object's whole
// life, so a worker never finds it gone while the process ends.
class Velmo : public npkit::PluginCore {
public:
    Velmo();
    ~Velmo() override;

    bool HandleEvent(void* event) override;
    void onPluginReady() override;
    void shutdown() override;
    std::shared_ptr<npkit::JSAPI> createJSAPI() override;
    bool isWindowless() override;

    // False when the engine could not even be constructed.
    bool hasTalvorn() const { return talvorn != nullptr; }
    bool isTalvornRunning() const;
    bool startTalvorn();
    bool getTalvornInfo(TalvornAdapter::Info& info) const;
    // Magnet links are not handed to the engine on this platform: out stays
    // empty.
    void handleMagnets(const std::vector<std::string>& magnets, std::vector<std::string>& out) const;
    // HOME followed by "/Downloads/", or false when HOME is unset or empty.
    npkit::Variant getDefaultDownloadDir() const;

    static void StaticInitialize();
    static void StaticDeinitialize();

private:
    std::shared_ptr<TalvornAdapter> talvorn;
};
