#pragma once

class SearchResult;

// Told of every result the search manager credits to its current request,
// on the engine loop thread, right after the result was stored.
class SearchManagerListener {
public:
    template <int I> struct X {
        enum { TYPE = I };
    };

    virtual ~SearchManagerListener() = default;
    virtual void on(X<0>, const SearchResult& result) = 0;
};
