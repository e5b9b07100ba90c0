#pragma once

#include <cstdint>

// What the share manager needs of the hub client: once a second it hands
// over the share size for the hub to announce. The manager finds the client
// registered as "HubClient" and calls this when that client implements it;
// with no such client nothing is sent.
class ShareSizeListener {
public:
    virtual ~ShareSizeListener() = default;
    virtual void setShareSize(uint64_t size) = 0;
};
