#pragma once

class SearchResult;

// Where the hub connection and the UDP socket hand every $SR they receive
// (the search manager). Set on HubClient and UDPClient; without one the
// results are dropped. Loop thread only.
class SearchResultReceiver {
public:
    virtual ~SearchResultReceiver() = default;
    virtual void SearchResultReceived(const SearchResult& result) = 0;
};
