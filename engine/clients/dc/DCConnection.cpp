#include "clients/dc/DCConnection.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "DCProtokol.h"
#include "Exception.h"
#include "Settings.h"
#include "TTHValue.h"
#include "clients/dc/DCClient.h"
#include "clients/dc/DownloadManagerInterface.h"
#include "clients/dc/FileListReferences.h"
#include "clients/dc/PortCheckTcpReceiver.h"
#include "downloads/Download.h"
#include "downloads/DownloadChunk.h"
#include "netcore/ClientManager.h"
#include "netcore/Poller.h"
#include "netcore/TimeUtils.h"
#include "netcore/str.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"

namespace {

const char* const SUPPORTS = "$Supports XmlBZList ADCGet TTHF |";
const char* const TTH_PREFIX = "TTH/";
const size_t TTH_PREFIX_LENGTH = 4;
const char* const PORT_CHECKER = "PortChecker";
const char* const EMPTY_CHECK_DATA = "empty";
const double BYTES_PER_MIB = 1048576.0;
const double SECONDS_PER_MIB = 5.0;
// The stall watch looks this many times per Timing::uploadStall, so a
// stalled answer is cut at most a quarter of it late.
const double STALL_CHECKS = 4.0;
// The least time-out armed, so that one past its time still fires after
// the loop's next turn rather than never.
const double MIN_TIMEOUT_SECONDS = 0.001;

// A whole piece is due within 5 s per MiB plus 1 s; past that, it goes on
// only while its bytes keep coming (DCConnection::pieceStillArriving).
long pieceTimeout(int64_t bytes) {
    return static_cast<long>(static_cast<double>(bytes) / BYTES_PER_MIB * SECONDS_PER_MIB + 1.0);
}

timeval fromSeconds(double value) {
    const auto whole = static_cast<time_t>(value);
    return timeval{whole, static_cast<suseconds_t>((value - static_cast<double>(whole)) * 1e6)};
}

// The byte count of the range [start, start + bytes) of a file of `size`
// bytes, -1 asking for the rest; null when it is served, else the $Error
// text that refuses it. An empty file has only the empty range at 0.
const char* servedLength(int64_t start, int64_t bytes, int64_t size, int64_t& length) {
    if (start < 0 || (size > 0 && start >= size) || (size == 0 && start != 0))
        return DCConnection::BAD_START;
    length = bytes == -1 ? size - start : bytes;
    if (length < 0 || length > size - start)
        return DCConnection::BAD_SIZE;
    return nullptr;
}

} // namespace

const char* const DCConnection::NOT_WAIT_MYNICK = "Not wait MyNick command";
const char* const DCConnection::NOT_WAIT_LOCK = "Not wait Lock command";
const char* const DCConnection::NOT_WAIT_DIRECTION = "Not wait Direction command";
const char* const DCConnection::EQUAL_NUMBERS = "Both want to download but random numbers are equal";
const char* const DCConnection::BOTH_UPLOAD = "Both want to upload";
const char* const DCConnection::WRONG_ADCSND = "Wrong ADCSND";
const char* const DCConnection::UNKNOWN_ADCSND = "Unknown ADCSND";
const char* const DCConnection::SHORT_ADCSND = "Short ADCSND";
const char* const DCConnection::WRONG_DATA = "Wrong data";
const char* const DCConnection::TIMEOUT = "Timeout";
const char* const DCConnection::UNKNOWN_ADCGET_TYPE = "Unknown ADCGET type";
const char* const DCConnection::UPLOAD_DISABLED = "Upload functionality disabled";
const char* const DCConnection::UNEXPECTED_ADCGET = "Unexpected ADCGET";
const char* const DCConnection::MAXED_OUT = "MaxedOut";
const char* const DCConnection::SILENT = "Silent";
const char* const DCConnection::EVICTED = "Evicted";
const char* const DCConnection::BAD_START = "Incorrect start position for get file";
const char* const DCConnection::BAD_SIZE = "Incorrect chunk size";
const char* const DCConnection::FILE_LIST = "files.xml";
const char* const DCConnection::FILE_LIST_BZ2 = "files.xml.bz2";

DCConnection::DCConnection(bufferevent* bev, DCClient* aOwner, Origin anOrigin)
    : UploadConnection(bev), owner(aOwner), opener(anOrigin), number(aOwner->drawNumber()),
      liveHandle(std::make_shared<DCConnection*>(this)) {
    setParser(&dcParser);
    setMaxInputBuffer(MAX_COMMAND_INPUT);
    AddHandler("MyNick", static_cast<ProtoFunction>(&DCConnection::MyNick));
    AddHandler("Supports", static_cast<ProtoFunction>(&DCConnection::Supports));
    AddHandler("Key", static_cast<ProtoFunction>(&DCConnection::Key));
    AddHandler("Lock", static_cast<ProtoFunction>(&DCConnection::Lock));
    AddHandler("Direction", static_cast<ProtoFunction>(&DCConnection::Direction));
    AddHandler("ADCSND", static_cast<ProtoFunction>(&DCConnection::ADCSND));
    AddHandler("ADCGET", static_cast<ProtoFunction>(&DCConnection::ADCGET));
    AddHandler("Error", static_cast<ProtoFunction>(&DCConnection::Error));
    AddHandler("MaxedOut", static_cast<ProtoFunction>(&DCConnection::MaxedOut));
    AddHandler("To:", static_cast<ProtoFunction>(&DCConnection::To));
    AddHandler("PC", static_cast<ProtoFunction>(&DCConnection::PC));
    // Fails only on a loop without priorities (a client run on its own).
    SetPriority(PRIORITY);
    Write(DCProtokol::MyNick(owner->ownNick()) + DCProtokol::Lock());
}

DCConnection::~DCConnection() {
    assert(!chunk && "a bound piece is released before its connection goes");
    // The socket may still run the parser while it is torn down.
    setParser(nullptr);
}

// A peer that opens a connection speaks first (its $MyNick); one that has
// sent nothing within Timing::silent is closed long before the handshake's
// time-out, so that connections that never speak cannot hold the listener's
// room. The engine's own connections wait for the handshake's time-out.
void DCConnection::Initialized() {
    const DCClient::Timing& timing = owner->getTiming();
    timeoutAdd(opener == Incoming && timing.silent < timing.handshake ? timing.silent : timing.handshake);
    acknowledgeAtOnce();
}

DownloadManagerInterface& DCConnection::downloads() const {
    return *owner->downloadManager();
}

timeval DCConnection::now() const {
    Poller* poller = getPoller();
    return poller ? poller->CurrentTime() : Poller::GetCurrentTime();
}

void DCConnection::close(const std::string& reason) {
    releaseDownloadChunk();
    backToCommands();
    PrepareToDel(reason);
}

void DCConnection::armIdle() {
    timeoutAdd(owner->getTiming().idle);
}

void DCConnection::DataAvailable() {
    // Before the input is parsed: the handshake it finishes arms its own
    // time-out.
    bufferevent* bev = getBufferEvent();
    if (!heard && bev && evbuffer_get_length(bufferevent_get_input(bev)) > 0)
        heardFirstBytes();
    read = true;
    UploadConnection::DataAvailable();
    if (!isUploader() && !isForDel())
        acknowledgeAtOnce();
}

void DCConnection::heardFirstBytes() {
    heard = true;
    if (opener != Incoming || state == Decided || isForDel())
        return;
    const double handshake = toDouble(owner->getTiming().handshake);
    const double taken = toDouble(Poller::GetCurrentTime() - getConnectTime());
    timeoutAdd(fromSeconds(std::max(handshake - taken, MIN_TIMEOUT_SECONDS)));
}

bool DCConnection::heardFromNow() {
    if (!heard && bytesWaitingToBeRead() > 0)
        heardFirstBytes();
    return heard;
}

// Peers write the handshake's commands one by one, and answer a request
// with a short $ADCSND and then the piece; their Nagle holds each write
// until the one before is acknowledged, and a delayed acknowledgement (40
// to 200 ms on Linux) then stalls the handshake and every piece. The kernel
// leaves quick-acknowledgement mode again on its own, so it is asked for
// after each request and each read until the handshake has made this side
// the uploader.
void DCConnection::acknowledgeAtOnce() {
#ifdef TCP_QUICKACK
    int one = 1;
    ::setsockopt(FD(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
#endif
}

void DCConnection::timeoutOccurred() {
    // Marked for deletion: the peer did not take the last output in time.
    if (isForDel()) {
        discardOutput();
        return;
    }
    // Handshake, $ADCSND, piece and idle time-outs alike; a piece past its
    // deadline only once it has stalled, an answer only once the peer has
    // taken nothing of it for the stall time.
    if (isReceiving() && pieceStillArriving())
        return;
    if (answering && answerStillLeaving())
        return;
    if (opener == Incoming && !heard) {
        close(SILENT);
        return;
    }
    const bool stalledAnswer = answering;
    close(TIMEOUT);
    // What a stalled peer did not take it will not take later.
    if (stalledAnswer)
        discardOutput();
}

void DCConnection::PrepareToDel(const std::string& reason) {
    if (isForDel())
        return;
    UploadConnection::PrepareToDel(reason);
    // A closing connection sends nothing more of its upload.
    if (GetUpload() && UploadManager::hasInstance())
        UploadManager::instance()->delUpload(this);
    if (getPoller())
        timeoutAdd(owner->getTiming().closing);
}

// A source slower than the piece's deadline allows (a throttled client
// sends a few KiB/s, often in bursts a second apart) is not cut off while
// its bytes keep coming; the time-out is armed again to end `pieceStall`
// after the last byte, so a source that stops is still cut.
bool DCConnection::pieceStillArriving() {
    const double stall = toDouble(owner->getTiming().pieceStall);
    const double quiet = toDouble(now() - lastDataAt);
    if (quiet >= stall)
        return false;
    timeoutAdd(fromSeconds(stall - (quiet > 0 ? quiet : 0)));
    return true;
}

long DCConnection::ReadyToWrite() {
    const long sent = UploadConnection::ReadyToWrite();
    if (!isUploader() || GetUpload() || isForDel())
        return sent;
    // The answer (and the upload, if one ran) has wholly left: the next
    // request may be read, and from now on the connection idles. A list
    // request still waiting for its list has not been answered yet.
    if (answering) {
        if (sendBufferSize() == 0 && !listAwaited)
            takeRequests();
    } else if (!hasTimeout()) {
        armIdle();
    }
    return sent;
}

// Parsing stops with the handler that answered (the parser is gone), and
// reading stops with it, so that pipelined requests cost the engine one
// read chunk at most.
void DCConnection::holdRequests() {
    answering = true;
    setParser(nullptr);
    DisableRead();
    handedOver = bytesTakenByPeer();
    handedAt = now();
    timeoutAdd(fromSeconds(toDouble(owner->getTiming().uploadStall) / STALL_CHECKS));
}

void DCConnection::takeRequests() {
    answering = false;
    handedAt = now();
    armIdle();
    setParser(&dcParser);
    // Also parses the requests read before the hold.
    ResumeRead();
}

// Progress is what the peer's kernel acknowledged, not what the engine
// handed to the socket: a slow reader frees the socket's buffer in steps
// too small to wake a write, yet its acknowledgements keep coming. Output
// the engine has not queued (the file's data is not there yet, the speed
// limit holds the upload) is no stall of the peer's: with everything taken
// the watch only waits.
bool DCConnection::answerStillLeaving() {
    const uint64_t handed = bytesTakenByPeer();
    const timeval current = now();
    if (handed != handedOver || handed == getBytesWritten()) {
        handedOver = handed;
        handedAt = current;
    }
    const double stall = toDouble(owner->getTiming().uploadStall);
    const double quiet = toDouble(current - handedAt);
    if (quiet >= stall)
        return false;
    timeoutAdd(fromSeconds(std::min(stall - (quiet > 0 ? quiet : 0), stall / STALL_CHECKS)));
    return true;
}

// --------------------------------------------------------------- handshake

void DCConnection::MyNick(IParser::ParsedCommandBase* command) {
    if (state != WaitMyNick) {
        close(NOT_WAIT_MYNICK);
        return;
    }
    nick = static_cast<DCParser::MyNickCommand*>(command)->nick;
    // Without a nick the download side cannot register the connection.
    ownWish = !nick.empty() && downloads().isRequiredForDownload(nick) ? WishDownload : WishUpload;
    state = WaitLock;
}

void DCConnection::Supports(IParser::ParsedCommandBase*) {}

void DCConnection::Lock(IParser::ParsedCommandBase* command) {
    if (state != WaitLock) {
        close(NOT_WAIT_LOCK);
        return;
    }
    const std::string key = DCProtokol::Key(static_cast<DCParser::LockCommand*>(command)->lock);
    if (key.empty()) {
        close(DCProtokol::INVALID_LOCK);
        return;
    }
    Write(std::string(SUPPORTS) + "$Direction " + (ownWish == WishDownload ? "Download" : "Upload") + " " +
          str::toStr(number) + "|" + key);
    state = WaitDirection;
}

void DCConnection::Direction(IParser::ParsedCommandBase* command) {
    if (state != WaitDirection) {
        close(NOT_WAIT_DIRECTION);
        return;
    }
    const auto* direction = static_cast<DCParser::DirectionCommand*>(command);
    peerWish = direction->download ? WishDownload : WishUpload;
    peerNumber = direction->number;
    state = WaitKey;
}

// The key itself is not verified: nothing is gained by refusing a peer
// whose key is wrong.
void DCConnection::Key(IParser::ParsedCommandBase*) {
    if (state != WaitKey) {
        close(NOT_WAIT_LOCK);
        return;
    }
    decide();
}

void DCConnection::decide() {
    const uint32_t theirs = static_cast<uint32_t>(peerNumber);
    Wish role;
    if (ownWish != peerWish) {
        role = ownWish;
    } else if (ownWish == WishUpload) {
        close(BOTH_UPLOAD);
        return;
    } else if (number == theirs) {
        close(EQUAL_NUMBERS);
        return;
    } else {
        role = number > theirs ? WishDownload : WishUpload;
    }
    ownWish = role;
    state = Decided;
    handedAt = now();
    // Armed before the hand-over: the download side may bind a piece at
    // once, which replaces it with the $ADCSND time-out.
    armIdle();
    if (role == WishDownload) {
        downloads().addConnection(this);
    } else {
        setSendBufferSize(UPLOAD_SEND_BUFFER);
        UploadManager* uploads = UploadManager::instance();
        if (!uploads->hasConnection(this))
            uploads->addConnection(this);
    }
}

// ------------------------------------------------------------- downloading

namespace {

std::mutex pieceRequestHookMutex;
std::function<void(const DCConnection::PieceRequest&)> pieceRequestHook;

void tellPieceRequestHook(const DCConnection::PieceRequest& aRequest) {
    std::function<void(const DCConnection::PieceRequest&)> hook;
    {
        std::lock_guard<std::mutex> lock(pieceRequestHookMutex);
        hook = pieceRequestHook;
    }
    if (hook)
        hook(aRequest);
}

} // namespace

void DCConnection::setPieceRequestHook(std::function<void(const PieceRequest&)> aHook) {
    std::lock_guard<std::mutex> lock(pieceRequestHookMutex);
    pieceRequestHook = std::move(aHook);
}

void DCConnection::setDownloadChunk(DownloadChunk* aChunk) {
    assert(aChunk && "piece");
    if (!aChunk)
        return;
    assert(!chunk && "one piece per connection");
    VirtualFileChunk* piece = aChunk->getChunk();
    const uint64_t filled = piece->SelfOffset();
    if (isForDel() || filled >= piece->Size()) {
        // A closing connection fetches nothing; a full piece needs nothing.
        downloads().ReleaseChunk(aChunk);
        return;
    }
    chunk = aChunk;
    requestedStart = static_cast<int64_t>(piece->Offset() + filled);
    requestedBytes = static_cast<int64_t>(piece->Size() - filled);
    Write(DCProtokol::ADCGET(aChunk->getDownload()->TTH(), requestedStart, requestedBytes));
    tellPieceRequestHook({aChunk->getDownload()->TTH(), piece->Offset(), piece->Size(),
                          static_cast<uint64_t>(requestedBytes)});
    requestedAt = now();
    acknowledgeAtOnce();
    timeoutAdd(owner->getTiming().adcsnd);
}

void DCConnection::unsetDownloadChunk() {
    chunk = nullptr;
}

void DCConnection::releaseDownloadChunk() {
    if (!chunk)
        return;
    DownloadChunk* piece = chunk;
    chunk = nullptr;
    downloads().ReleaseChunk(piece);
}

uint64_t DCConnection::getDownloadSpeed() const {
    const uint64_t current = receiveMeter.getAverageSpeedBytes(now());
    return current > lastPieceSpeed ? current : lastPieceSpeed;
}

void DCConnection::ADCSND(IParser::ParsedCommandBase* command) {
    const auto* answer = static_cast<DCParser::ADCSNDCommand*>(command);
    const Download* download = downloads().getDownload(TTHValue(answer->tthText));
    if (!download) {
        close(UNKNOWN_ADCSND);
        return;
    }
    // The answer must be for the range asked: the same piece, the same
    // start, and no more bytes than requested (fewer are taken, then the
    // connection ends since the rest will not follow).
    if (!chunk || chunk->getDownload() != download || answer->start != requestedStart || answer->bytes < 1 ||
        answer->bytes > requestedBytes) {
        close(WRONG_ADCSND);
        return;
    }
    rawParser.expect(static_cast<uint64_t>(answer->bytes));
    setParser(&rawParser);
    setReadChunk(RAW_READ_CHUNK);
    lastDataAt = now();
    timeoutAdd(pieceTimeout(answer->bytes));
}

void DCConnection::ProtoFunctionBase(IParser::ParsedCommandBase* command) {
    // With the command parser installed: commands the engine does not
    // handle are ignored.
    if (parser == &rawParser)
        rawData(command);
}

void DCConnection::rawData(IParser::ParsedCommandBase* command) {
    if (!chunk) {
        close(WRONG_DATA);
        return;
    }
    const timeval current = now();
    const auto length = static_cast<size_t>(command->length);
    if (!chunk->AddData(command->data, length, current)) {
        close(WRONG_DATA);
        return;
    }
    receiveMeter.put(length, current);
    lastDataAt = current;
    rawParser.taken(length);
    if (chunk->Completed()) {
        pieceComplete();
    } else if (rawParser.left() == 0) {
        // The peer sent less than asked; what came stays in the piece.
        close(SHORT_ADCSND);
    }
}

void DCConnection::pieceComplete() {
    DownloadChunk* piece = chunk;
    chunk = nullptr;
    backToCommands();
    const timeval current = now();
    lastPieceSpeed = receiveMeter.getAverageSpeedBytes(current);
    const double seconds = static_cast<double>(current.tv_sec - requestedAt.tv_sec) +
                           static_cast<double>(current.tv_usec - requestedAt.tv_usec) / 1e6;
    if (seconds > 0) {
        // A throttled client sends each second's share in one burst, so a
        // piece that met a burst seems far faster than the client goes on;
        // the slower of the last two pieces counts.
        const auto rate = static_cast<uint64_t>(static_cast<double>(requestedBytes) / seconds);
        pieceRate = latestPieceRate == 0 ? rate : std::min(rate, latestPieceRate);
        latestPieceRate = rate;
        pieceBytes = static_cast<uint64_t>(requestedBytes);
    }
    // Before WriteChunk: it may bind the next piece at once, whose $ADCSND
    // time-out must then stand.
    armIdle();
    downloads().WriteChunk(piece);
}

void DCConnection::backToCommands() {
    if (parser != &rawParser)
        return;
    rawParser.expect(0);
    setParser(&dcParser);
    setReadChunk(READ_CHUNK);
}

// --------------------------------------------------------------- uploading

bool DCConnection::canUpload() {
    return isUploader() && !GetUpload() && UploadManager::instance()->hasConnection(this);
}

void DCConnection::ADCGET(IParser::ParsedCommandBase* command) {
    const auto& request = *static_cast<DCParser::ADCGETCommand*>(command);
    if (!UploadManager::instance()->isUploadEnabled()) {
        Write(DCProtokol::MaxedOut());
        close(UPLOAD_DISABLED);
        return;
    }
    if (!canUpload()) {
        // Before the handshake's decision, on a download connection, or
        // while an upload still runs: the request cannot be served.
        Write(DCProtokol::Error(UNEXPECTED_ADCGET));
        close(UNEXPECTED_ADCGET);
        return;
    }
    if (request.type != 0) {
        close(UNKNOWN_ADCGET_TYPE);
        return;
    }
    armIdle();
    try {
        if (request.identifier == FILE_LIST || request.identifier == FILE_LIST_BZ2)
            sendFileList(ListRequest{request.identifier, request.start, request.bytes});
        else
            sendFile(request);
    } catch (const ::Exception& e) {
        answerFailed(e.what());
    } catch (const std::exception& e) {
        answerFailed(e.what());
    }
    if (!isForDel())
        holdRequests();
    EnableWrite();
}

void DCConnection::answerFailed(const std::string& reason) {
    Write(DCProtokol::ErrorFileNotAvailable());
    close(reason);
}

// The list is served in the range asked, like any file: a peer that resumes
// it must get the bytes it named, not the list from its start. It is the
// list the share published last: one the builder is making for a newer
// share is not waited for.
void DCConnection::sendFileList(const ListRequest& request) {
    const std::string& name = request.name;
    if (!Settings::instance()->getBool(Settings::ENABLE_SEND_FILELIST)) {
        Write(DCProtokol::ErrorFileNotAvailable());
        return;
    }
    std::shared_ptr<const std::string> list = ShareManager::instance()->readyFilelist(name == FILE_LIST_BZ2);
    if (!list) {
        awaitFileList(request);
        return;
    }
    if (list->empty()) {
        Write(DCProtokol::ErrorFileNotAvailable());
        return;
    }
    int64_t length = 0;
    if (const char* refusal = servedLength(request.start, request.bytes, static_cast<int64_t>(list->size()), length)) {
        refuseRange(refusal);
        return;
    }
    // Every upload of this list shares the one cached copy, within the
    // bound on the lists held.
    std::shared_ptr<const void> hold = FileListReferences::hold(list);
    if (!hold) {
        Write(DCProtokol::MaxedOut());
        return;
    }
    Write("$ADCSND file " + name + " " + str::toStr(static_cast<long long>(request.start)) + " " +
          str::toStr(static_cast<long long>(length)) + "|");
    const char* bytes = list->data() + request.start;
    if (length > 0 && WriteShared(std::move(hold), bytes, static_cast<size_t>(length)) < 0)
        close(TRANSFER_ERROR_REASON);
}

// The waiter names the connection through its live handle: a connection
// closed and deleted meanwhile is not looked at again. Its requests stay
// held (ADCGET's holdRequests, kept by ReadyToWrite while listAwaited), and
// the stall watch does not count the wait: nothing is left unsent.
void DCConnection::awaitFileList(const ListRequest& request) {
    listAwaited = true;
    awaitedList = request;
    std::weak_ptr<DCConnection*> handle = liveHandle;
    ShareManager::instance()->whenFilelistReady(handle, [handle] {
        if (std::shared_ptr<DCConnection*> alive = handle.lock())
            (*alive)->fileListPublished();
    });
}

// Loop thread, once the share's first list is published: the waiting
// request is answered as if it came now.
void DCConnection::fileListPublished() {
    if (!listAwaited)
        return;
    listAwaited = false;
    if (isForDel())
        return;
    // The stall watch counts from the answer, not from the wait.
    handedOver = bytesTakenByPeer();
    handedAt = now();
    try {
        sendFileList(awaitedList);
    } catch (const ::Exception& e) {
        answerFailed(e.what());
    } catch (const std::exception& e) {
        answerFailed(e.what());
    }
    EnableWrite();
}

// Only files of the share are served, looked up by their TTH: nothing the
// peer sends names a path.
void DCConnection::sendFile(const DCParser::ADCGETCommand& request) {
    const std::string& identifier = request.identifier;
    const TTHValue tth(identifier.compare(0, TTH_PREFIX_LENGTH, TTH_PREFIX) == 0
                           ? identifier.substr(TTH_PREFIX_LENGTH)
                           : std::string());
    ShareManager* share = ShareManager::instance();
    const int64_t size = tth.Valid() ? share->getFileSize(tth) : -1;
    if (size < 0) {
        Write(DCProtokol::ErrorFileNotAvailable());
        return;
    }
    const int64_t start = request.start;
    int64_t length = 0;
    if (const char* refusal = servedLength(start, request.bytes, size, length)) {
        refuseRange(refusal);
        return;
    }
    if (length == 0) {
        Write(DCProtokol::ADCSND(tth, start, 0));
        return;
    }
    UploadManager* uploads = UploadManager::instance();
    if (uploads->slotsFull()) {
        Write(DCProtokol::MaxedOut());
        return;
    }
    _VirtualFileHandle* handle = share->getFileHandle(tth);
    if (!handle) {
        Write(DCProtokol::ErrorFileNotAvailable());
        return;
    }
    Upload* upload = uploads->addUpload(this, handle, static_cast<uint64_t>(start), static_cast<uint64_t>(length), false);
    if (!upload) {
        VirtualFileManager::instance()->Close(handle);
        Write(DCProtokol::MaxedOut());
        return;
    }
    Write(DCProtokol::ADCSND(tth, start, length));
}

void DCConnection::refuseRange(const std::string& message) {
    const std::string error = DCProtokol::Error(message);
    Write(error);
    close(error);
}

// ------------------------------------------------------------ other commands

void DCConnection::Error(IParser::ParsedCommandBase* command) {
    close(static_cast<DCParser::ErrorCommand*>(command)->message);
}

void DCConnection::MaxedOut(IParser::ParsedCommandBase*) {
    close(MAXED_OUT);
}

// Private messages are not taken on client-to-client connections.
void DCConnection::To(IParser::ParsedCommandBase* command) {
    close(std::string(command->data, static_cast<size_t>(command->length)));
}

void DCConnection::PC(IParser::ParsedCommandBase* command) {
    const std::string& data = static_cast<DCParser::PortCheckerCommand*>(command)->checkData;
    ClientManager* clients = getManager();
    if (!clients)
        return;
    if (auto* checker = dynamic_cast<PortCheckTcpReceiver*>(clients->getClient(PORT_CHECKER)))
        checker->returnedTcpData(data.empty() ? EMPTY_CHECK_DATA : data);
}
