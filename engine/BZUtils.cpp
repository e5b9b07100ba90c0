/*
 * Compresses a byte stream with bzip2 one step at a time. The constructor opens a single stream,
 * each call to operator() feeds one slice of input and returns the output produced, and a call
 * with zero input length drives the stream to its end. The destructor releases the stream, and any
 * library failure throws Exception.
 */
#include "BZUtils.h"

#include <climits>
#include <cstring>

#include "Exception.h"

namespace {
constexpr int BLOCK_SIZE_100K = 9;
constexpr int VERBOSITY = 0;
constexpr int WORK_FACTOR = 30;

// bz_stream counts in unsigned int; larger requests are served in slices and
// the caller loops on the consumed/produced counts anyway.
unsigned int clampToUInt(size_t aLen) {
    return aLen > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(aLen);
}
} // namespace

BZFilter::BZFilter() {
    std::memset(&zs, 0, sizeof(zs));
    if (BZ2_bzCompressInit(&zs, BLOCK_SIZE_100K, VERBOSITY, WORK_FACTOR) != BZ_OK)
        throw Exception("COMPRESSION_ERROR");
}

BZFilter::~BZFilter() {
    BZ2_bzCompressEnd(&zs);
}

bool BZFilter::operator()(const void* aIn, size_t& aInLen, void* aOut, size_t& aOutLen) {
    // With no room for output, nothing is compressed, both lengths stay unchanged, and the result
    // reads as ended.
    if (aOutLen == 0)
        return false;

    const unsigned int inAvail = clampToUInt(aInLen);
    const unsigned int outAvail = clampToUInt(aOutLen);
    zs.next_in = static_cast<char*>(const_cast<void*>(aIn));
    zs.avail_in = inAvail;
    zs.next_out = static_cast<char*>(aOut);
    zs.avail_out = outAvail;

    bool more = true;
    if (inAvail > 0) {
        if (BZ2_bzCompress(&zs, BZ_RUN) != BZ_RUN_OK)
            throw Exception("COMPRESSION_ERROR");
    } else {
        const int ret = BZ2_bzCompress(&zs, BZ_FINISH);
        if (ret != BZ_FINISH_OK && ret != BZ_STREAM_END)
            throw Exception("COMPRESSION_ERROR");
        // The finish step may need several calls; more stays true until the library reports
        // BZ_STREAM_END.
        more = ret == BZ_FINISH_OK;
    }

    // The counts are derived from what the library left unused: with 4096 bytes of room and 1000
    // left, 3096 were produced.
    aOutLen = outAvail - zs.avail_out;
    aInLen = inAvail - zs.avail_in;
    return more;
}
