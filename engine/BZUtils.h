#pragma once

#include <bzlib.h>
#include <cstddef>

// One bzip2 compression stream with the parameters of "bzip2 -9" (900 k
// blocks, work factor 30), so the file list compresses exactly as the command
// line tool would. Used as the filter of FilteredOutputStream.
class BZFilter {
public:
    BZFilter();
    ~BZFilter();

    BZFilter(const BZFilter&) = delete;
    BZFilter& operator=(const BZFilter&) = delete;

    // One compression step. In: aInLen bytes at aIn (0 finishes the stream),
    // aOutLen bytes of room at aOut. Out: aInLen holds the bytes consumed,
    // aOutLen the bytes produced. Answers false once the stream has ended.
    bool operator()(const void* aIn, size_t& aInLen, void* aOut, size_t& aOutLen);

private:
    bz_stream zs;
};
