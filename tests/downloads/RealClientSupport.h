#pragma once

// What the downloads from real Direct Connect clients (eiskaltdcpp-daemon
// and ncdc from the system's packages) on the test hub share: starting a
// client that shares a folder, waiting until it has hashed it, reading its
// upload count, looking at the share size and the engine's connection
// requests on the hub, and looking at the engine's own state on its loop
// thread.

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "File.h"
#include "clients/dc/DaemonPeer.h"
#include "netcore/ClientBase.h"
#include "netcore/ClientManager.h"
#include "netcore/Poller.h"
#include "support/CallOnLoop.h"
#include "support/NmdcTestHub.h"

namespace download_test {

inline bool lists(const std::string& body, const std::string& element, const std::string& text) {
    return body.find("<" + element + ">" + text + "</" + element + ">") != std::string::npos;
}

// A number the client's JSON-RPC answer gives as "key":"<digits>".
inline uint64_t jsonNumber(const std::string& body, const std::string& key) {
    const std::string quoted = "\"" + key + "\":\"";
    const size_t at = body.find(quoted);
    if (at == std::string::npos)
        return 0;
    return std::strtoull(body.c_str() + at + quoted.size(), nullptr, 10);
}

// One real client sharing `shareDir`, with folders of its own under `dir`,
// its uploads throttled to uploadLimitKiB KiB/s (0: not at all).
inline std::unique_ptr<dc_test::DaemonPeer> startClient(const std::string& dir,
                                                        const std::string& nick,
                                                        const std::string& shareDir,
                                                        int uploadLimitKiB = 0) {
    File::ensureDirectory(dir + "downloads/");
    dc_test::DaemonPeer::Options options;
    options.nick = nick;
    options.active = true;
    options.shareDir = shareDir;
    options.downloadDir = dir + "downloads/";
    options.uploadLimitKiB = uploadLimitKiB;
    return std::make_unique<dc_test::DaemonPeer>(dir, options);
}

// The client holds its first hashing back for a while after start; its
// "hash.pause" call toggles that hold. The hold may begin only after the
// first look (a busy machine starts the client slowly), so every look that
// finds it held lets it go. Hashed means the hasher is idle with nothing
// left and the share no longer listed as "0 B". The limit is generous: a
// busy machine hashes slowly, and a passing wait costs nothing.
inline bool waitHashed(dc_test::DaemonPeer& client) {
    return engine_test::waitUntil(
        [&] {
            const std::string status = client.call("hash.status", "{}");
            if (status.find("\"status\":\"pause\"") != std::string::npos) {
                client.call("hash.pause", "{}");
                return false;
            }
            const std::string shared = client.call("share.list", "{}");
            return status.find("\"status\":\"idle\"") != std::string::npos &&
                   status.find("\"filesleft\":0") != std::string::npos &&
                   status.find("\"bytesleft\":0") != std::string::npos && !shared.empty() &&
                   shared.find(" 0 B") == std::string::npos && shared.find("share0 B") == std::string::npos;
        },
        std::chrono::seconds(120));
}

inline uint64_t uploadedBytes(dc_test::DaemonPeer& client) {
    return jsonNumber(client.call("show.ratio", "{}"), "up_bytes");
}

// The share size in the nick's latest $MyINFO ("...$<size>$|") the hub
// got; 0 when none came.
inline uint64_t sharedBytes(nmdc_test::TestHub& hub, const std::string& nick) {
    const std::string prefix = "$MyINFO $ALL " + nick + " ";
    uint64_t size = 0;
    for (const std::string& command : hub.received(nick)) {
        if (command.compare(0, prefix.size(), prefix) != 0 || command.size() < prefix.size() + 3)
            continue;
        const size_t end = command.size() - 2;
        const size_t start = command.rfind('$', end - 1);
        if (command[end] == '$' && start != std::string::npos)
            size = std::strtoull(command.c_str() + start + 1, nullptr, 10);
    }
    return size;
}

// How often the engine asked the nick to connect, either way round.
inline size_t connectionRequests(nmdc_test::TestHub& hub, const std::string& engineNick,
                                 const std::string& nick) {
    size_t count = 0;
    for (const std::string& command : hub.received(engineNick)) {
        if (command.compare(0, 13 + nick.size() + 1, "$ConnectToMe " + nick + " ") == 0 ||
            command == "$RevConnectToMe " + engineNick + " " + nick + "|")
            ++count;
    }
    return count;
}

// Runs fn on the loop thread of the engine running in this process (the
// one its client-to-client connections live on) and waits for it; false
// when it did not run in time. fn must own whatever it writes to: it may
// still run after a late return.
inline bool onEngineLoop(std::function<void()> fn) {
    const ClientBase* dc = ClientManager::instance()->getClient("DCClient");
    Poller* poller = dc ? dc->getPoller() : nullptr;
    return poller && callOnLoop(*poller, std::move(fn), engine_test::WAIT_LIMIT);
}

} // namespace download_test
