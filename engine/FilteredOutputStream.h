/*
 * Passes every written byte through a Filter into a 64 KiB buffer, sends each buffer on to the
 * target, and drains the filter on flush. The `more` and `flushed` flags are shared by write and
 * flush: once the filter reports its end, later writes throw and flush does nothing. `managed`
 * decides whether this stream owns the target.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "Exception.h"
#include "OutputStream.h"

// Runs everything written through aFilter into another stream. The filter is
// called as filter(in, inLen&, out, outLen&) and answers false once its output
// has ended. Calling order: write any number of times, flush once.
template <class Filter, bool managed> class FilteredOutputStream : public OutputStream {
public:
    explicit FilteredOutputStream(OutputStream* aTarget) : target(aTarget) {}
    ~FilteredOutputStream() override {
        // An unmanaged target belongs to the caller and must outlive every write and flush.
        if (managed)
            delete target;
    }

    FilteredOutputStream(const FilteredOutputStream&) = delete;
    FilteredOutputStream& operator=(const FilteredOutputStream&) = delete;

    using OutputStream::write;
    size_t write(const void* aBuf, size_t aLen) override {
        if (flushed)
            throw Exception("No filtered writes after flush");

        const uint8_t* in = static_cast<const uint8_t*>(aBuf);
        size_t written = 0;
        while (aLen > 0) {
            size_t consumed = aLen;
            size_t produced = BUF_SIZE;
            // On return, consumed and produced hold what the filter actually took and made. For
            // example, 100 bytes in and 20 out moves `in` on by 100 and adds 20 to written.
            more = filter(in, consumed, buf.get(), produced);
            in += consumed;
            aLen -= consumed;
            written += target->write(buf.get(), produced);
            if (!more)
                break;
        }
        if (!more) {
            if (aLen > 0)
                throw Exception("Garbage data after end of stream");
            flushed = true;
        }
        return written;
    }

    size_t flush() override {
        if (flushed)
            return 0;
        flushed = true;

        size_t written = 0;
        for (;;) {
            size_t consumed = 0;
            size_t produced = BUF_SIZE;
            // A null input of length zero asks the filter for what it still holds. It is called
            // again until it reports its end.
            more = filter(nullptr, consumed, buf.get(), produced);
            written += target->write(buf.get(), produced);
            if (!more)
                return written + target->flush();
        }
    }

    bool eof() const { return !more; }

private:
    static constexpr size_t BUF_SIZE = 64 * 1024;

    OutputStream* target;
    Filter filter;
    std::unique_ptr<uint8_t[]> buf{new uint8_t[BUF_SIZE]};
    bool flushed = false;
    bool more = true;
};
