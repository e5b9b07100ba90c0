/*
 * The per-page plug-in object: it turns the page's console log on only when the "logging"
 * parameter reads as yes, builds the scripting object, and forwards engine questions to the
 * adapter handle copied at construction.
 */
#include "Velmo.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "VelmoAPI.h"
#include "kit/BrowserHost.h"

namespace {

// Whether the "logging" parameter says yes; anything else leaves logging off.
bool isTrueText(std::string text) {
    // Each byte is lower-cased through unsigned char, so "TRUE" or "Yes" also count as yes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text == "true" || text == "1" || text == "yes" || text == "on";
}

} // namespace

// Copied once. It stays null if the object is made before the library was initialised or the
// engine could not be constructed; every engine call then answers false.
Velmo::Velmo() : talvorn(m_talvorn) {}

Velmo::~Velmo() = default;

bool Velmo::HandleEvent(void*) {
    return false;
}

void Velmo::onPluginReady() {
    // Switched off first, so any text other than the four yes words leaves logging off.
    host()->setEnableHtmlLog(false);
    const auto logging = getParam("logging");
    if (logging && isTrueText(*logging)) {
        host()->setEnableHtmlLog(true);
        host()->htmlLog("Console logging is enabled!");
    }
}

void Velmo::shutdown() {}

std::shared_ptr<npkit::JSAPI> Velmo::createJSAPI() {
    // VelmoAPI keeps only a weak_ptr, so the scripting object does not keep this plug-in alive.
    return std::make_shared<VelmoAPI>(std::static_pointer_cast<Velmo>(shared_from_this()), host());
}

bool Velmo::isWindowless() {
    return true;
}

bool Velmo::isTalvornRunning() const {
    return talvorn && talvorn->isRunning();
}

bool Velmo::startTalvorn() {
    return talvorn && talvorn->start();
}

bool Velmo::getTalvornInfo(TalvornAdapter::Info& info) const {
    return talvorn && talvorn->getInfo(info);
}

void Velmo::handleMagnets(const std::vector<std::string>&, std::vector<std::string>& out) const {
    out.clear();
}

npkit::Variant Velmo::getDefaultDownloadDir() const {
    const char* home = std::getenv("HOME");
    // For example, HOME="/home/a" gives "/home/a/Downloads/".
    if (!home || !*home)
        return npkit::Variant(false);
    return npkit::Variant(std::string(home) + "/Downloads/");
}

void Velmo::StaticInitialize() {
    TalvornAdapter::makeProcessAdapter();
}

void Velmo::StaticDeinitialize() {
    TalvornAdapter::releaseProcessAdapter();
}
