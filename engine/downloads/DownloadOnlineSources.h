#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "downloads/DownloadSources.h"

class DownloadConnection;

// The download sources plus the open download connections: at most one per
// nick, which of them are free (no running piece), and for each TTH the
// free connections of its sources, fastest first. Connections are not
// owned. Every free connection is registered, and a registered connection's
// nick is a non-empty text.
//
// A connection stays registered when its nick stops being a source of any
// file: real clients refuse a second connection from a user who still
// holds one, so the open connection is what serves a later file of that
// nick. It is offered only for files its nick was found to have. Whoever
// owns the connection decides how long it may stay unused; it is
// unregistered when it goes. Loop thread only.
class DownloadOnlineSources : public DownloadSources {
public:
    typedef std::vector<DownloadConnection*> ConnectionList;

    DownloadOnlineSources();
    ~DownloadOnlineSources() override;

    // Also offers the nick's free connection for the TTH at once.
    void AddSource(const TTHValue& tth, const std::string& nick) override;
    // Also offers no connection for the TTH any more; the connections of
    // nicks left without any file stay registered.
    void DelSource(const TTHValue& tth) override;

    // Registers the connection under its nick, free. The nick must not have
    // a connection yet.
    void AddClient(DownloadConnection* connection);
    // The connection must be the one registered for its nick. It is not
    // closed.
    void DelClient(DownloadConnection* connection);
    bool HasClient(const std::string& nick) const;
    bool isFree(const std::string& nick) const;
    DownloadConnection* GetClient(const std::string& nick) const;

    // Marks a registered, busy connection free and offers it for every file
    // of its nick, fastest first.
    void AddFreeClient(DownloadConnection* connection);
    // Marks a registered, free connection busy.
    void DelFreeClient(DownloadConnection* connection);
    // The fastest free connection of the TTH's sources, or null.
    DownloadConnection* GetBestFreeClient(const TTHValue& tth) const;

    size_t ClientsCount() const { return clients.size(); }
    size_t FreeClientsCount() const { return freeClients.size(); }

private:
    typedef std::pair<uint64_t, DownloadConnection*> RankedConnection;

    static bool ClientSort(const RankedConnection& a, const RankedConnection& b);
    static void sortBySpeed(ConnectionList& list);

    std::map<std::string, DownloadConnection*> clients;
    std::map<std::string, DownloadConnection*> freeClients;
    std::map<TTHValue, ConnectionList> freeClientsByTTH;
};
