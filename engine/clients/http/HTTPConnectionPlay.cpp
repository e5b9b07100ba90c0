// "/play": a file by its TTH as an HTTP byte stream, also while it is still
// downloading. Loop thread only.
//
// The stream is an unthrottled upload over a handle of its own on the
// file's virtual file; being a reader of that file, it makes the download
// scheduler fetch pieces from where the player reads. Every answer closes
// its connection, so a player opens a new connection for each range.
//
// Ranges are cut by the size of the file the engine has, not by the `xl`
// the player sent: a wrong `xl` (0 included) must neither make the stream
// read past the file's end nor promise bytes that never come, nor hide a
// file that is there. `xl` counts only for a file that is nowhere on this
// machine, where it becomes the new download's size.

#include "HTTPConnection.h"

#include <algorithm>

#include "File.h"
#include "FileException.h"
#include "Path.h"
#include "Settings.h"
#include "TTHValue.h"
#include "downloads/DownloadInfo.h"
#include "downloads/DownloadManager.h"
#include "share/ShareManager.h"
#include "uploads/Upload.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileManager.h"

namespace {

const char* const HEAD_METHOD = "HEAD";
const char* const NO_DISK_VARIABLE = "nodisk";
// Until the stream starts; a HEAD answer keeps it.
const char* const WAITING_TYPE = "video/x-msvideo";
const char* const STREAM_TYPE = "application/octet-stream";
// A paced stream waits at least this long: a shorter wait costs a loop pass
// for a few kilobytes.
const int64_t MIN_PACE_WAIT_USEC = 1000;

// The bytes [offset, offset + length) of a file of `size` bytes that the
// Range header's first and last byte (-1 when absent) ask for; false when
// none of them can be sent.
bool cutRange(int64_t first, int64_t last, uint64_t size, uint64_t& offset, uint64_t& length) {
    if (size == 0 || first < -1 || last < -1)
        return false;
    uint64_t begin = 0;
    uint64_t end = size - 1;
    if (first == -1 && last != -1) {
        // The last n bytes.
        const auto wanted = static_cast<uint64_t>(last);
        if (wanted == 0)
            return false;
        begin = wanted >= size ? 0 : size - wanted;
    } else if (first != -1) {
        begin = static_cast<uint64_t>(first);
        if (last != -1)
            end = std::min(end, static_cast<uint64_t>(last));
    }
    if (begin > end)
        return false;
    offset = begin;
    length = end - begin + 1;
    return true;
}

// Where a finished download was put.
Path completedFile(const DownloadInfo& info) {
    Path path(info.getPath().internalPath(), Path::TYPE_DIR);
    path.appendFileName(info.getName());
    return path;
}

} // namespace

void HTTPConnection::Play(HTTPParser::HTTPCommand* command, HTTPRequest* request) {
    request->keepAlive = false;
    request->contentType = WAITING_TYPE;
    TTHValue tth;
    std::string name;
    uint64_t size = 0;
    if (!_validMagnetParams(command->getVars, tth, name, size)) {
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    }
    if (command->rangeMalformed) {
        // Nothing is looked up for a range that names no bytes.
        request->statusCode = StatusCode::RANGE_NOT_SATISFIABLE_416;
        return;
    }
    const bool head = command->method == HEAD_METHOD;
    const bool noDisk = command->getVars.count(NO_DISK_VARIABLE) != 0;
    VirtualFileManager* files = VirtualFileManager::instance();

    bool queued = false;
    _VirtualFileHandle* handle = findPlayFile(tth, queued);
    const uint64_t fileSize = handle ? files->Size(handle) : size;
    uint64_t offset = 0;
    uint64_t length = 0;
    if (fileSize == 0 ||
        !cutRange(command->rangeFirst, command->rangeLast, fileSize, offset, length)) {
        if (handle)
            files->Close(handle);
        // An empty file has nothing to refuse: its whole content is no bytes.
        request->statusCode =
            fileSize == 0 ? StatusCode::OK_200 : StatusCode::RANGE_NOT_SATISFIABLE_416;
        return;
    }
    if (queued)
        // Also clears a download error and searches for sources at once.
        DownloadManager::instance()->setDownloadPriority(tth, Download::PRIORITY_HIGH);

    bool started = false;
    if (!handle && !noDisk && !fitsDownloadFolder(size)) {
        // A new file on disk that its folder could never hold.
        request->statusCode = StatusCode::BAD_REQUEST_400;
        return;
    }
    if (!handle) {
        handle = startPlayDownload(tth, size, name, noDisk);
        started = handle != nullptr;
    }
    if (head) {
        if (handle)
            files->Close(handle);
        request->statusCode = StatusCode::OK_200;
        request->contentLenght = fileSize;
        request->totalSize = fileSize;
        request->isHead = true;
        return;
    }
    if (!handle) {
        request->statusCode = StatusCode::NOT_FOUND_404;
        return;
    }
    if (!attachStream(request, handle, offset, length)) {
        request->statusCode = StatusCode::INTERNAL_ERROR_500;
        return;
    }
    if (started) {
        const int64_t seconds = Settings::instance()->get(Settings::SEARCH_TIMEOUT);
        timeoutAdd(static_cast<long>(std::max<int64_t>(seconds, 0)));
    }
    // The status stays unset: ReadyToWrite sends the header once the file
    // can deliver data.
}

_VirtualFileHandle* HTTPConnection::findPlayFile(const TTHValue& tth, bool& aQueued) {
    aQueued = false;
    if (_VirtualFileHandle* shared = ShareManager::instance()->getFileHandle(tth))
        return shared;
    DownloadManager* downloads = DownloadManager::instance();
    VirtualFileManager* files = VirtualFileManager::instance();
    if (const Download* download = downloads->getDownload(tth)) {
        _VirtualFileHandle* copy = files->Dup(download->getFileHandle());
        aQueued = copy != nullptr;
        return copy;
    }
    const DownloadInfo* done = downloads->getCompletedDownload(tth);
    if (!done)
        return nullptr;
    const Path path = completedFile(*done);
    if (!File::exists(path.nativePath())) {
        // Gone from disk: the entry would only mislead the page.
        downloads->delCompletedDownload(tth);
        return nullptr;
    }
    try {
        return files->Open(done->TTH(), done->getSize(), path, true);
    } catch (const FileException&) {
        // There but unreadable: the entry stays and the file is fetched anew.
        return nullptr;
    }
}

_VirtualFileHandle* HTTPConnection::startPlayDownload(const TTHValue& tth, uint64_t size,
                                                      const std::string& name, bool noDisk) {
    Download* download =
        DownloadManager::instance()->addDownload(tth, size, name, Download::PRIORITY_HIGH, noDisk);
    return download ? VirtualFileManager::instance()->Dup(download->getFileHandle()) : nullptr;
}

bool HTTPConnection::attachStream(HTTPRequest* request, _VirtualFileHandle* handle, uint64_t offset,
                                  uint64_t length) {
    UploadManager* uploads = UploadManager::instance();
    // One stream per connection: its answer ends the connection and stops
    // reading, so no second "/play" is ever dispatched here.
    if (GetUpload() || streamRequest) {
        VirtualFileManager::instance()->Close(handle);
        return false;
    }
    if (!uploads->hasConnection(this))
        uploads->addConnection(this);
    if (!uploads->addUpload(this, handle, offset, length, true)) {
        VirtualFileManager::instance()->Close(handle);
        return false;
    }
    SetPriority(STREAM_PRIORITY);
    setWriteChunk(STREAM_WRITE_CHUNK);
    streamRequest = request;
    return true;
}

bool HTTPConnection::streamWaits() const {
    return currentRequest && currentRequest.get() == streamRequest &&
           !currentRequest->hasStatus() && GetUpload();
}

bool HTTPConnection::streamCanStart() const {
    const Upload* upload = GetUpload();
    return upload && (VirtualFileManager::instance()->Completed(upload->FileHandle()) ||
                      DownloadManager::instance()->getSourceCount(upload->TTH()) > 0);
}

long HTTPConnection::startStream() {
    // The search time-out is for a stream that never starts.
    timeoutDel();
    setHeadersByUpload(currentRequest.get(), GetUpload());
    const long header = SendRequest(currentRequest.get());
    if (header < 0)
        return header;
    // The range's first bytes follow the header, and both go to the socket
    // at once: a short range leaves in this pass instead of in two more.
    const long data = sendStreamData();
    pushOutput();
    return header + data;
}

long HTTPConnection::sendStreamData() {
    // Bytes queued before downloads started still leave unpaced: at most
    // one budget.
    const long sent = DownloadManager::instance()->Slots() > 0 ? sendPacedStreamStep()
                                                               : UploadConnection::ReadyToWrite();
    if (sent > 0)
        currentRequest->bytesSent += static_cast<uint64_t>(sent);
    // With the whole answer queued the connection can be marked to close
    // now: it is deleted once the output has drained, one write event
    // sooner than when the drained output is first seen here.
    if (currentRequest->isComplete())
        return sent + finishCurrent();
    return sent;
}

long HTTPConnection::sendPacedStreamStep() {
    const int64_t current = UploadManager::instance()->nowUsec();
    if (streamPace.allowed(current, STREAM_RATE_BESIDE_DOWNLOADS) < STREAM_WRITE_CHUNK) {
        const int64_t wait =
            std::max(streamPace.waitFor(current, STREAM_RATE_BESIDE_DOWNLOADS, STREAM_WRITE_CHUNK,
                                        CreditClock::USEC_PER_SEC),
                     MIN_PACE_WAIT_USEC);
        waitForCredit(timeval{static_cast<time_t>(wait / CreditClock::USEC_PER_SEC),
                              static_cast<suseconds_t>(wait % CreditClock::USEC_PER_SEC)});
        return 0;
    }
    const long sent = sendStep(STREAM_WRITE_CHUNK);
    if (sent > 0)
        streamPace.charge(static_cast<uint64_t>(sent), STREAM_RATE_BESIDE_DOWNLOADS);
    return sent;
}

void HTTPConnection::setHeadersByUpload(HTTPRequest* request, const Upload* upload) {
    request->contentType = STREAM_TYPE;
    request->contentLenght = upload->Size();
    request->totalSize = upload->FileSize();
    if (upload->Offset() != 0 || upload->FileSize() != upload->Size()) {
        request->statusCode = StatusCode::PARTIAL_CONTENT_206;
        request->rangeFirst = upload->Offset();
        request->rangeLast = upload->Offset() + upload->Size() - 1;
    } else {
        request->statusCode = StatusCode::OK_200;
    }
}

void HTTPConnection::streamTimedOut() {
    if (streamRequest->hasStatus() || streamCanStart())
        return;
    // The search for sources may not have gone out yet (another film's
    // search took the hub's search interval): the time-out counts from
    // when it does.
    if (const Upload* upload = GetUpload()) {
        const int64_t timeout = Settings::instance()->get(Settings::SEARCH_TIMEOUT);
        const int64_t left = DownloadManager::instance()->sourceWaitLeft(upload->TTH(), timeout);
        if (left > 0) {
            timeoutAdd(static_cast<long>(left));
            return;
        }
    }
    // Answered with no content; closing the connection ends the upload.
    streamRequest->statusCode = StatusCode::NOT_FOUND_404;
    EnableWrite();
}
