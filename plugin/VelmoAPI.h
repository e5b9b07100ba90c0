#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/JSAPI.h"
#include "kit/Variant.h"

class Velmo;

namespace npkit {
class BrowserHost;
class JSObject;
}

// The scripting object the page calls: getTalvornInfo, handleMagnets,
// getDefaultDownloadDir, version, and the two error constants.
//
// Threads: the methods run on the browser's main thread. getTalvornInfo and
// handleMagnets answer later from a detached worker thread each, through the
// kit's asynchronous call onto the main thread; a worker holds its plug-in
// object only weakly and ends without calling back once it has gone.
class VelmoAPI : public npkit::JSAPI {
public:
    enum Errors { ERROR_TALVORN_IS_NOT_RUNNING = 1, ERROR_TALVORN_INFO_IS_NOT_FOUND = 2 };

    VelmoAPI(std::weak_ptr<Velmo> plugin, std::shared_ptr<npkit::BrowserHost> host);
    ~VelmoAPI() override;

    // Throws the script error "The plugin is invalid" once the plug-in
    // object has gone.
    std::shared_ptr<Velmo> getPlugin() const;

    // True when the worker started. Its callback gets one map: `address`
    // and `auth_token` once the engine runs, or `error` (one of Errors) when
    // the engine cannot give an address or the calling document is not
    // velmo3's own page (then at once, without a worker).
    bool getTalvornInfo(const std::shared_ptr<npkit::JSObject>& callback);
    bool handleMagnets(std::vector<std::string> magnets, const std::shared_ptr<npkit::JSObject>& callback);
    npkit::Variant getDefaultDownloadDir() const;
    std::string version() const;

private:
    bool servesItsDocument() const;
    bool refuse(const std::shared_ptr<npkit::JSObject>& callback) const;
    static void getTalvornInfoThread(std::weak_ptr<Velmo> plugin, std::shared_ptr<npkit::JSObject> callback);
    static void handleMagnetsThread(std::weak_ptr<Velmo> plugin, std::vector<std::string> magnets,
                                    std::shared_ptr<npkit::JSObject> callback);
    static bool waitUntilRunning(const std::weak_ptr<Velmo>& plugin);
    static npkit::Variant infoAnswer(const Velmo& plugin);

    std::weak_ptr<Velmo> plugin;
    std::shared_ptr<npkit::BrowserHost> host;
};
