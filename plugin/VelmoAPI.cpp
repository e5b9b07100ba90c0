#include "VelmoAPI.h"

#include <pthread.h>

#include <cstring>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include "Velmo.h"
#include "kit/BrowserHost.h"
#include "kit/DocumentPlace.h"
#include "kit/JSObject.h"
#include "kit/ScriptError.h"

namespace {

const char* const PLUGIN_VERSION = "1.0.1";
const char* const WORKER_THREAD_NAME = "velmo-worker";
// velmo3's page is carried in the program's resources; nothing from the
// network can have an address of this scheme.
const char* const OWN_PAGE_SCHEME = "qrc:";

using npkit::ScriptError;
using npkit::Variant;
using npkit::VariantList;

const std::shared_ptr<npkit::JSObject>& callbackArgument(const VariantList& args, size_t index) {
    if (index >= args.size() || !args[index].isObject())
        throw ScriptError("Invalid argument");
    return args[index].asObject();
}

std::vector<std::string> stringListArgument(const VariantList& args, size_t index) {
    std::vector<std::string> strings;
    for (const Variant& item : callbackArgument(args, index)->toList())
        strings.push_back(item.asString());
    return strings;
}

Variant errorAnswer(VelmoAPI::Errors error) {
    return Variant(npkit::VariantMap{{"error", Variant(static_cast<int32_t>(error))}});
}

void sleepOneSecond() {
    boost::this_thread::sleep(boost::posix_time::seconds(1));
}

template <class Body> bool startDetached(Body body) {
    try {
        boost::thread worker(std::move(body));
        worker.detach();
        return true;
    } catch (const boost::thread_resource_error&) {
        return false;
    }
}

} // namespace

VelmoAPI::VelmoAPI(std::weak_ptr<Velmo> aPlugin, std::shared_ptr<npkit::BrowserHost> aHost)
    : JSAPI("<JSAPI-Auto Javascript Object>"), plugin(std::move(aPlugin)), host(std::move(aHost)) {
    registerAttribute("ERROR_TALVORN_IS_NOT_RUNNING", Variant(static_cast<int32_t>(ERROR_TALVORN_IS_NOT_RUNNING)));
    registerAttribute("ERROR_TALVORN_INFO_IS_NOT_FOUND",
                      Variant(static_cast<int32_t>(ERROR_TALVORN_INFO_IS_NOT_FOUND)));
    registerMethod("getTalvornInfo",
                   [this](const VariantList& args) { return Variant(getTalvornInfo(callbackArgument(args, 0))); });
    registerMethod("handleMagnets", [this](const VariantList& args) {
        return Variant(handleMagnets(stringListArgument(args, 0), callbackArgument(args, 1)));
    });
    registerMethod("getDefaultDownloadDir", [this](const VariantList&) { return getDefaultDownloadDir(); });
    registerMethod("version", [this](const VariantList&) { return Variant(version()); });
}

VelmoAPI::~VelmoAPI() = default;

std::shared_ptr<Velmo> VelmoAPI::getPlugin() const {
    auto strong = plugin.lock();
    if (!strong)
        throw ScriptError("The plugin is invalid");
    return strong;
}

bool VelmoAPI::getTalvornInfo(const std::shared_ptr<npkit::JSObject>& callback) {
    getPlugin();
    if (!servesItsDocument())
        return refuse(callback);
    std::weak_ptr<Velmo> weak = plugin;
    return startDetached([weak, callback] { getTalvornInfoThread(weak, callback); });
}

bool VelmoAPI::handleMagnets(std::vector<std::string> magnets, const std::shared_ptr<npkit::JSObject>& callback) {
    getPlugin();
    if (!servesItsDocument())
        return refuse(callback);
    std::weak_ptr<Velmo> weak = plugin;
    return startDetached([weak, magnets = std::move(magnets), callback] {
        handleMagnetsThread(weak, magnets, callback);
    });
}

// Main thread, at each call: the engine's address and token go only to the
// page velmo3 ships, in the top document. An advertising frame, a document
// the view was sent to, or any page of another program that embeds the
// plug-in gets the error the page already handles.
bool VelmoAPI::servesItsDocument() const {
    const npkit::DocumentPlace place = npkit::DocumentPlace::of(*host);
    return place.topLevel && place.address.compare(0, std::strlen(OWN_PAGE_SCHEME), OWN_PAGE_SCHEME) == 0;
}

bool VelmoAPI::refuse(const std::shared_ptr<npkit::JSObject>& callback) const {
    host->htmlLog("Talvorn is not offered to this document");
    callback->invokeAsync({errorAnswer(ERROR_TALVORN_INFO_IS_NOT_FOUND)});
    return true;
}

Variant VelmoAPI::getDefaultDownloadDir() const {
    return getPlugin()->getDefaultDownloadDir();
}

std::string VelmoAPI::version() const {
    getPlugin();
    return PLUGIN_VERSION;
}

// Worker thread. The plug-in object is held only for each single step, so
// it can go (page closed or reloaded) while the worker sleeps.
void VelmoAPI::getTalvornInfoThread(std::weak_ptr<Velmo> plugin, std::shared_ptr<npkit::JSObject> callback) {
    pthread_setname_np(pthread_self(), WORKER_THREAD_NAME);
    if (auto strong = plugin.lock(); strong && !strong->hasTalvorn()) {
        callback->invokeAsync({errorAnswer(ERROR_TALVORN_IS_NOT_RUNNING)});
        return;
    }
    if (!waitUntilRunning(plugin))
        return;
    if (auto strong = plugin.lock())
        callback->invokeAsync({infoAnswer(*strong)});
}

// Worker thread: asks for a start when the engine does not run, then checks
// once a second until it runs. False when the plug-in object went first.
bool VelmoAPI::waitUntilRunning(const std::weak_ptr<Velmo>& plugin) {
    {
        auto strong = plugin.lock();
        if (!strong)
            return false;
        if (strong->isTalvornRunning())
            return true;
        if (strong->startTalvorn())
            strong->host()->htmlLog("Starting Talvorn");
    }
    for (;;) {
        sleepOneSecond();
        auto strong = plugin.lock();
        if (!strong)
            return false;
        if (strong->isTalvornRunning())
            return true;
    }
}

// A running engine without an HTTP port has no address the page could use;
// it gets an error instead of an address ending in ":0/".
Variant VelmoAPI::infoAnswer(const Velmo& plugin) {
    TalvornAdapter::Info info;
    if (!plugin.getTalvornInfo(info))
        return errorAnswer(ERROR_TALVORN_INFO_IS_NOT_FOUND);
    plugin.host()->htmlLog("Talvorn runs at " + info.address);
    return Variant(npkit::VariantMap{{"address", Variant(info.address)}, {"auth_token", Variant(info.auth_token)}});
}

void VelmoAPI::handleMagnetsThread(std::weak_ptr<Velmo> plugin, std::vector<std::string> magnets,
                                   std::shared_ptr<npkit::JSObject> callback) {
    pthread_setname_np(pthread_self(), WORKER_THREAD_NAME);
    auto strong = plugin.lock();
    if (!strong)
        return;
    std::vector<std::string> out;
    strong->handleMagnets(magnets, out);
    VariantList answer(out.begin(), out.end());
    callback->invokeAsync({Variant(answer)});
}
