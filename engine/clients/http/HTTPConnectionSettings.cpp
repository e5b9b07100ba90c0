// The local API's settings: "/settings", "/settings/list", "/settings/set"
// and "/settings/del" (which shows one setting and changes nothing). Loop
// thread only, like every other user of Settings once the loop runs.
//
// "/settings/set" never waits for the disk on the loop: the new download
// folder's probe and the settings file's save are jobs on the sync thread,
// and the answer is held until they are back (HeldAnswer).

#include "HTTPConnection.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Path.h"
#include "Settings.h"
#include "SimpleXML.h"
#include "clients/dc/DCClient.h"
#include "clients/http/ApiPath.h"
#include "clients/http/HeldAnswer.h"
#include "clients/http/QueryNumber.h"
#include "clients/hub/HubClient.h"
#include "clients/hub/PortCheckerInterface.h"
#include "clients/udp/UDPClient.h"
#include "downloads/DownloadFolder.h"
#include "netcore/ClientManager.h"
#include "virtualfile/VirtualFileManager.h"

namespace {

typedef std::map<std::string, std::string> QueryVars;

enum class Kind { FOLDER, TCP_PORT, UDP_PORT, COUNT, SPEED };

// A setting the API shows and changes, under its API name.
struct ApiSetting {
    const char* name;
    Kind kind;
    int key;
};

// In the order "/settings/list" writes them.
const ApiSetting API_SETTINGS[] = {
    {"DownloadDirectory", Kind::FOLDER, Settings::DOWNLOAD_DIRECTORY},
    {"TCPPort", Kind::TCP_PORT, Settings::TCP_PORT},
    {"UDPPort", Kind::UDP_PORT, Settings::UDP_PORT},
    {"DownloadSlots", Kind::COUNT, Settings::DOWNLOAD_SLOTS},
    {"UploadSlots", Kind::COUNT, Settings::UPLOAD_SLOTS},
    {"DownloadSpeedLimit", Kind::SPEED, Settings::DOWNLOAD_SPEED},
    {"UploadSpeedLimit", Kind::SPEED, Settings::UPLOAD_SPEED},
};

const ApiSetting* findSetting(const std::string& name) {
    for (const ApiSetting& setting : API_SETTINGS)
        if (name == setting.name)
            return &setting;
    return nullptr;
}

std::string valueText(const ApiSetting& setting) {
    const Settings* settings = Settings::instance();
    switch (setting.kind) {
    case Kind::FOLDER:
        return settings->get(static_cast<Settings::StrSetting>(setting.key));
    case Kind::SPEED:
        return std::to_string(settings->get(static_cast<Settings::Int64Setting>(setting.key)));
    default:
        return std::to_string(settings->get(static_cast<Settings::IntSetting>(setting.key)));
    }
}

std::string variableOrEmpty(const QueryVars& vars, const char* name) {
    auto found = vars.find(name);
    return found == vars.end() ? std::string() : found->second;
}

// 0 asks for any free port, as it does at start-up.
bool readPort(const std::string& text, int32_t& port) {
    return QueryNumber::toInt32(text, port) && port >= 0 && port <= 65535;
}

// Slot counts and speed limits (0: no limit) are never negative.
bool readNonNegative(const std::string& text, int32_t& value) {
    int32_t parsed = 0;
    if (!QueryNumber::toInt32(text, parsed) || parsed < 0)
        return false;
    value = parsed;
    return true;
}

bool readNonNegative(const std::string& text, int64_t& value) {
    int64_t parsed = 0;
    if (!QueryNumber::toInt64(text, parsed) || parsed < 0)
        return false;
    value = parsed;
    return true;
}

enum class PortChange {
    KEEP,  // the port is in use and stored already: nothing to do
    STORE, // only the stored number changes
    MOVED, // the socket was moved: store, and decide the mode again
    FAILED // the socket could not be moved; the old one stays
};

// Port 0 asks for any port, which a socket that is open already satisfies.
bool satisfies(uint16_t portInUse, uint16_t wanted) {
    return wanted == 0 ? portInUse != 0 : portInUse == wanted;
}

PortChange unmoved(Settings::IntSetting key, uint16_t port) {
    return Settings::instance()->get(key) == port ? PortChange::KEEP : PortChange::STORE;
}

PortChange moveTcpListener(DCClient& dc, Settings::IntSetting key, uint16_t port) {
    // Passive engines have no listener; the next start in another mode
    // opens one on the stored port.
    if (Settings::instance()->get(Settings::CONNECTION_MODE) == "passive" ||
        satisfies(dc.getTCPPort(), port))
        return unmoved(key, port);
    return dc.InitTCPPort(port) ? PortChange::MOVED : PortChange::FAILED;
}

PortChange moveUdpSocket(UDPClient& udp, Settings::IntSetting key, uint16_t port) {
    if (satisfies(udp.getUDPPort(), port))
        return unmoved(key, port);
    return udp.InitUDPPort(port) ? PortChange::MOVED : PortChange::FAILED;
}

// After a move the reachability of the new port is unknown. Only where the
// port checker decides the mode ("auto") is the mode reopened, the port
// mapped and checked; with a fixed mode there is nobody to decide it again,
// so it stays. The port bound is the one checked, which is not the one
// asked for when that was taken.
void recheckPort(HubClient* hub, bool tcp, uint16_t boundPort) {
    PortCheckerInterface* checker = hub ? hub->portChecker() : nullptr;
    if (!checker || Settings::instance()->get(Settings::CONNECTION_MODE) != "auto")
        return;
    hub->Mode(HubClient::Undetermined);
    if (tcp) {
        hub->redirectTcpPort(boundPort);
        checker->checkTcpPort(boundPort);
    } else {
        hub->redirectUdpPort(boundPort);
        checker->checkUdpPort(boundPort);
    }
}

template <class Client> Client* registered(ClientManager* registry) {
    return registry ? dynamic_cast<Client*>(registry->getClient(Client::NAME)) : nullptr;
}

// Moves the socket of a port setting and stores the number; the status of
// the answer, or UNDEFINED when the settings file is to be written.
StatusCode::Code changePort(ClientManager* registry, const ApiSetting& setting, uint16_t port) {
    const bool tcp = setting.kind == Kind::TCP_PORT;
    const auto key = static_cast<Settings::IntSetting>(setting.key);
    auto* dc = registered<DCClient>(registry);
    auto* udp = registered<UDPClient>(registry);
    if ((tcp && !dc) || (!tcp && !udp))
        return StatusCode::INTERNAL_ERROR_500;
    const PortChange change =
        tcp ? moveTcpListener(*dc, key, port) : moveUdpSocket(*udp, key, port);
    switch (change) {
    case PortChange::KEEP:
        return StatusCode::OK_200;
    case PortChange::FAILED:
        return StatusCode::INTERNAL_ERROR_500;
    case PortChange::MOVED: {
        const uint16_t bound = tcp ? dc->getTCPPort() : udp->getUDPPort();
        recheckPort(registered<HubClient>(registry), tcp, bound);
        // A taken port makes the socket fall back to a free one: that one
        // is announced, so that one is stored and shown. 0 stays 0 (any
        // free port at the next start).
        if (port != 0)
            port = bound;
        break;
    }
    case PortChange::STORE:
        break;
    }
    Settings::instance()->set(key, static_cast<int32_t>(port));
    return StatusCode::UNDEFINED;
}

// A folder text the API can take: absolute, without a zero byte. Whether
// downloads can be written there is the probe's to say (probeAndStoreFolder).
// A relative folder has no meaning for the engine, whose working folder is
// the host's: refused, not taken from the root.
bool isFolderText(const std::string& value) {
    return !ApiPath::hasZeroByte(value) && ApiPath::isAbsolute(value);
}

// Stores a slot count or a speed limit; false when the value is not one the
// setting can take.
bool storeNumber(const ApiSetting& setting, const std::string& value) {
    Settings* settings = Settings::instance();
    switch (setting.kind) {
    case Kind::COUNT: {
        int32_t count = 0;
        if (!readNonNegative(value, count))
            return false;
        settings->set(static_cast<Settings::IntSetting>(setting.key), count);
        return true;
    }
    case Kind::SPEED: {
        int64_t speed = 0;
        if (!readNonNegative(value, speed))
            return false;
        settings->set(static_cast<Settings::Int64Setting>(setting.key), speed);
        return true;
    }
    default:
        return false;
    }
}

// Saves the settings as they are now and answers with the outcome once the
// save is back: 200 (with aBody, when given) or 500. A failed save keeps the
// new value in effect until the engine stops.
void saveThenAnswer(const HeldAnswer& answer, std::string aBody) {
    Settings::instance()->queueSave([answer, body = std::move(aBody)](bool saved) {
        answer.give([saved, &body](HTTPRequest& request) {
            if (!saved) {
                request.statusCode = StatusCode::INTERNAL_ERROR_500;
                return;
            }
            request.statusCode = StatusCode::OK_200;
            if (!body.empty())
                HTTPConnection::setXMLBody(&request, body);
        });
    });
}

// A path that is no folder new downloads can be written to (a file, a
// pseudo file system) is refused here, not at the next download. The probe
// makes the folder and a file in it, which waits as long as a disk that
// hangs: it runs on the sync thread, and the setting changes (and is saved)
// only once it came back with a yes. The save then follows the probe on the
// same thread, after whatever was queued meanwhile.
void probeAndStoreFolder(const ApiSetting& setting, const std::string& value,
                         const HeldAnswer& answer) {
    const Path folder(ApiPath::normalized(value), Path::TYPE_DIR);
    auto usable = std::make_shared<bool>(false);
    auto probe = [usable, nativePath = folder.nativePath()] {
        std::string why;
        *usable = DownloadFolder::makeUsable(nativePath, why);
    };
    auto store = [usable, key = static_cast<Settings::StrSetting>(setting.key),
                  stored = folder.internalPath(), answer] {
        if (!*usable) {
            answer.give(
                [](HTTPRequest& request) { request.statusCode = StatusCode::BAD_REQUEST_400; });
            return;
        }
        Settings::instance()->set(key, stored);
        saveThenAnswer(answer, std::string());
    };
    VirtualFileManager::instance()->Jobs().syncs().post(std::move(probe), std::move(store));
}

// The "Settings" document holding one setting's current value.
std::string oneSetting(const ApiSetting& setting) {
    SimpleXML xml;
    xml.addTag("Settings");
    xml.stepIn();
    xml.addTag(setting.name, valueText(setting));
    xml.stepOut();
    return SimpleXML::utf8Header + xml.toXML();
}

} // namespace

void HTTPConnection::SettingsList(HTTPParser::HTTPCommand*, HTTPRequest* request) {
    SimpleXML xml;
    xml.addTag("Settings");
    xml.stepIn();
    for (const ApiSetting& setting : API_SETTINGS)
        xml.addTag(setting.name, valueText(setting));
    xml.stepOut();
    request->statusCode = StatusCode::OK_200;
    setXMLBody(request, xml);
}

void HTTPConnection::SettingsSet(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    const std::string name = variableOrEmpty(command->getVars, "name");
    const std::string value = variableOrEmpty(command->getVars, "value");
    const ApiSetting* setting = findSetting(name);
    if (!setting || value.empty()) {
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    }
    switch (setting->kind) {
    case Kind::TCP_PORT:
    case Kind::UDP_PORT: {
        int32_t port = 0;
        if (!readPort(value, port)) {
            request->statusCode = StatusCode::BAD_REQUEST_400;
            return;
        }
        const StatusCode::Code status =
            changePort(getManager(), *setting, static_cast<uint16_t>(port));
        if (status != StatusCode::UNDEFINED) {
            request->statusCode = status;
            return;
        }
        // The port stored may not be the one asked for (it was taken): the
        // answer names the one in effect now.
        saveThenAnswer(holdAnswer(request), oneSetting(*setting));
        return;
    }
    case Kind::FOLDER:
        if (!isFolderText(value)) {
            request->statusCode = StatusCode::BAD_REQUEST_400;
            return;
        }
        probeAndStoreFolder(*setting, value, holdAnswer(request));
        return;
    default:
        if (!storeNumber(*setting, value)) {
            request->statusCode = StatusCode::BAD_REQUEST_400;
            return;
        }
        saveThenAnswer(holdAnswer(request), std::string());
        return;
    }
}

void HTTPConnection::SettingsGet(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    const ApiSetting* setting = findSetting(variableOrEmpty(command->getVars, "name"));
    if (!setting) {
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    }
    request->statusCode = StatusCode::OK_200;
    setXMLBody(request, oneSetting(*setting));
}
