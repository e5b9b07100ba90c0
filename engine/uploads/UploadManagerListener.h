#pragma once

class TTHValue;

// Hears, on the loop thread, that an upload of a file has ended (completed,
// or its connection went) and no play stream of that file is left. The
// download manager listens, so that a file it keeps only in memory can drop
// what nobody reads any more.
class UploadManagerListener {
public:
    template <int I> struct X {
        enum { TYPE = I };
    };

    virtual ~UploadManagerListener() = default;
    virtual void on(X<0>, const TTHValue& aTTH) = 0;
};
