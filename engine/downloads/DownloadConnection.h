#pragma once

#include <cstdint>
#include <string>

// What the download side's source bookkeeping needs of a client-to-client
// connection that downloads: the peer's nick and how fast it delivers. The
// client-to-client connection (DCConnection) implements it; only such
// connections are ever registered, so the download manager may cast a
// connection it got back to DCConnection. Loop thread only.
class DownloadConnection {
public:
    virtual ~DownloadConnection() = default;

    // The peer's nick from its $MyNick; never empty once registered.
    virtual std::string Nick() const = 0;
    // Bytes per second; free connections are handed out fastest first.
    virtual uint64_t getDownloadSpeed() const = 0;
};
