#pragma once

#include <string>

class SearchResultReceiver;

// The hub as the search manager sees it: where a $Search goes out, under
// which nick, whether the engine's external address is known yet, and where
// received $SR results are handed in. The engine uses HubClientSearchLink;
// tests put a scripted hub behind it. Loop thread only.
class SearchHubLink {
public:
    virtual ~SearchHubLink() = default;

    // The engine's nick on the hub; empty while not connected.
    virtual std::string nick() const = 0;
    // Empty while the hub has not told the engine its address (and it is
    // not configured).
    virtual std::string externalIp() const = 0;
    // A complete NMDC text; true once the hub connection took it.
    virtual bool write(const std::string& text) = 0;
    // Hands received results to `receiver` from now on.
    virtual void attach(SearchResultReceiver* receiver) = 0;
    // Stops handing them to `receiver`; leaves another receiver in place.
    virtual void detach(SearchResultReceiver* receiver) = 0;
};
