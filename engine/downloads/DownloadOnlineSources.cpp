#include "downloads/DownloadOnlineSources.h"

#include <algorithm>
#include <cassert>

#include "downloads/DownloadConnection.h"

DownloadOnlineSources::DownloadOnlineSources() = default;

DownloadOnlineSources::~DownloadOnlineSources() = default;

bool DownloadOnlineSources::ClientSort(const RankedConnection& a, const RankedConnection& b) {
    return a.first > b.first;
}

void DownloadOnlineSources::sortBySpeed(ConnectionList& list) {
    // A connection's speed is measured against the clock, so each one is
    // read once: a comparison that changed its mind during the sort would
    // break the sort's ordering contract.
    std::vector<RankedConnection> ranked;
    ranked.reserve(list.size());
    for (DownloadConnection* connection : list)
        ranked.emplace_back(connection->getDownloadSpeed(), connection);
    std::stable_sort(ranked.begin(), ranked.end(), &DownloadOnlineSources::ClientSort);
    for (size_t i = 0; i < ranked.size(); ++i)
        list[i] = ranked[i].second;
}

void DownloadOnlineSources::AddSource(const TTHValue& tth, const std::string& nick) {
    DownloadSources::AddSource(tth, nick);
    auto free = freeClients.find(nick);
    if (free == freeClients.end())
        return;
    ConnectionList& list = freeClientsByTTH[tth];
    if (std::find(list.begin(), list.end(), free->second) == list.end())
        list.push_back(free->second);
}

void DownloadOnlineSources::DelSource(const TTHValue& tth) {
    DownloadSources::DelSource(tth);
    // Without this, free connections of nicks that still have other files
    // would stay offered for the TTH, and a later download of the same file
    // would hand pieces to peers that were never found to have it.
    freeClientsByTTH.erase(tth);
}

void DownloadOnlineSources::AddClient(DownloadConnection* connection) {
    const std::string nick = connection->Nick();
    assert(!nick.empty() && !clients.count(nick) && !freeClients.count(nick));
    clients[nick] = connection;
    AddFreeClient(connection);
}

void DownloadOnlineSources::DelClient(DownloadConnection* connection) {
    const std::string nick = connection->Nick();
    auto registered = clients.find(nick);
    assert(registered != clients.end() && registered->second == connection);
    if (registered == clients.end() || registered->second != connection)
        return;
    if (freeClients.count(nick))
        DelFreeClient(connection);
    clients.erase(registered);
}

bool DownloadOnlineSources::HasClient(const std::string& nick) const {
    assert(!nick.empty());
    return clients.count(nick) != 0;
}

bool DownloadOnlineSources::isFree(const std::string& nick) const {
    return freeClients.count(nick) != 0;
}

DownloadConnection* DownloadOnlineSources::GetClient(const std::string& nick) const {
    assert(!nick.empty());
    auto registered = clients.find(nick);
    return registered == clients.end() ? nullptr : registered->second;
}

void DownloadOnlineSources::AddFreeClient(DownloadConnection* connection) {
    const std::string nick = connection->Nick();
    assert(GetClient(nick) == connection && !isFree(nick));
    freeClients[nick] = connection;
    for (const TTHValue& tth : GetTTHList(nick)) {
        ConnectionList& list = freeClientsByTTH[tth];
        list.push_back(connection);
        // Speeds change while a connection is busy, so the list is ordered
        // again each time one comes back.
        sortBySpeed(list);
    }
}

void DownloadOnlineSources::DelFreeClient(DownloadConnection* connection) {
    const std::string nick = connection->Nick();
    assert(GetClient(nick) == connection && isFree(nick));
    freeClients.erase(nick);
    for (auto entry = freeClientsByTTH.begin(); entry != freeClientsByTTH.end();) {
        ConnectionList& list = entry->second;
        list.erase(std::remove(list.begin(), list.end(), connection), list.end());
        if (list.empty())
            entry = freeClientsByTTH.erase(entry);
        else
            ++entry;
    }
}

DownloadConnection* DownloadOnlineSources::GetBestFreeClient(const TTHValue& tth) const {
    auto entry = freeClientsByTTH.find(tth);
    return entry == freeClientsByTTH.end() || entry->second.empty() ? nullptr
                                                                    : entry->second.front();
}
