#pragma once

class VirtualFileChunk;

// Told, on the loop thread, that a chunk of the handle's file is about to be
// taken into the file. The chunk may be merged away right after the call:
// a listener must not keep or read it synchronously, only schedule its own
// work (an upload asks its connection for a write event).
class VirtualFileHandleListener {
public:
    template <int I> struct X {
        enum { TYPE = I };
    };

    virtual ~VirtualFileHandleListener() = default;
    virtual void on(X<0>, const VirtualFileChunk& aChunk) = 0;
};
