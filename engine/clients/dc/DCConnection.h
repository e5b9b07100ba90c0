#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "DCParser.h"
#include "TTHValue.h"
#include "clients/dc/RawDataParser.h"
#include "clients/upload/UploadConnection.h"
#include "downloads/DownloadConnection.h"
#include "netcore/BandwidthMeter.h"

class DCClient;
class DownloadChunk;
class DownloadManagerInterface;
class TTHValue;

// One client-to-client connection: the NMDC handshake ($MyNick, $Lock,
// $Supports, $Direction, $Key) that decides who downloads, then either the
// download side (the engine requests bound pieces with $ADCGET and takes
// the $ADCSND's raw bytes into them) or the upload side (the engine answers
// the peer's $ADCGET for shared files and the file list).
//
// Loop thread only. Handlers never delete the connection: they mark it with
// a reason (PrepareToDel) and DCClient deletes it once its output has
// drained. A bound piece is given back to the download side whenever the
// connection closes; the destructor requires that it was.
//
// Time-outs (the socket's one slot): a connection a peer opened must send
// its first byte within Timing::silent, the handshake must finish in time, an
// $ADCSND must follow the engine's $ADCGET, a piece must arrive in time
// (or, once past that, keep arriving), an answer being sent must keep
// leaving (Timing::uploadStall), a connection with nothing running or
// requested is closed once idle, and a closed one whose peer does not take
// its last output is dropped (Timing::closing).
//
// Upload side: the next request is read only once the answer to the last
// one (its whole range) has been handed to the socket; requests a peer
// pipelines wait in the kernel's buffers, not in the engine's memory. A
// file list is sent by reference to the list the share published last
// (built off the loop); a request that comes before the share's first list
// waits for it with its reading held, and is answered once it is published.
// Peer input never reaches an assertion: whatever arrives out of turn
// closes the connection or is answered with $Error.
class DCConnection : public UploadConnection, public DownloadConnection {
public:
    enum HandshakeState { WaitLock = 0, WaitKey = 1, WaitMyNick = 4, WaitDirection = 5, Decided = 6 };
    enum Wish { WishUpload = 0, WishDownload = 1, WishUnknown = 2 };
    // Who opened the connection: a peer (accepted on the listener) or the
    // engine (a connect of its own).
    enum Origin { Incoming, Outgoing };

    // Below every other engine socket.
    static constexpr int PRIORITY = 4;
    // Bytes read per event while piece data arrives: no less than a "/play"
    // stream sends per event (HTTPConnection::STREAM_WRITE_CHUNK), so that a
    // stream sharing the loop cannot take most of each turn from a download;
    // no more, so that each turn of a loop busy with downloads stays short
    // and an API request waits for few of them.
    static constexpr size_t RAW_READ_CHUNK = 256 * 1024;
    // Unparsed command input beyond this closes the connection.
    static constexpr size_t MAX_COMMAND_INPUT = 64 * 1024;
    // The kernel's send buffer of an upload connection (SO_SNDBUF): enough
    // for 20 MB/s at 50 ms, while a peer that stops reading holds this
    // much kernel memory, not the 4 MiB tcp_wmem lets a socket grow to
    // (hundreds of such peers otherwise make the loop copy GiBs into the
    // kernel, and hold them).
    static constexpr int UPLOAD_SEND_BUFFER = 1024 * 1024;

    static const char* const NOT_WAIT_MYNICK;      // "Not wait MyNick command"
    static const char* const NOT_WAIT_LOCK;        // "Not wait Lock command"
    static const char* const NOT_WAIT_DIRECTION;   // "Not wait Direction command"
    static const char* const EQUAL_NUMBERS;        // "Both want to download but random numbers are equal"
    static const char* const BOTH_UPLOAD;          // "Both want to upload"
    static const char* const WRONG_ADCSND;         // "Wrong ADCSND"
    static const char* const UNKNOWN_ADCSND;       // "Unknown ADCSND"
    static const char* const SHORT_ADCSND;         // "Short ADCSND"
    static const char* const WRONG_DATA;           // "Wrong data"
    static const char* const TIMEOUT;              // "Timeout"
    static const char* const UNKNOWN_ADCGET_TYPE;  // "Unknown ADCGET type"
    static const char* const UPLOAD_DISABLED;      // "Upload functionality disabled"
    static const char* const UNEXPECTED_ADCGET;    // "Unexpected ADCGET"
    static const char* const MAXED_OUT;            // "MaxedOut"
    static const char* const SILENT;               // "Silent"
    static const char* const EVICTED;              // "Evicted"
    static const char* const BAD_START;            // "Incorrect start position for get file"
    static const char* const BAD_SIZE;             // "Incorrect chunk size"
    static const char* const FILE_LIST;            // "files.xml"
    static const char* const FILE_LIST_BZ2;        // "files.xml.bz2"

    // Writes the engine's $MyNick and $Lock.
    DCConnection(bufferevent* bev, DCClient* aOwner, Origin anOrigin = Incoming);
    ~DCConnection() override;

    void Initialized() override;
    void DataAvailable() override;
    void timeoutOccurred() override;
    long ReadyToWrite() override;
    // Also ends a running upload at once (its slot is free for the next
    // peer) and arms the closing deadline.
    void PrepareToDel(const std::string& reason) override;

    // Download side.
    // Binds the piece and requests its missing part.
    void setDownloadChunk(DownloadChunk* aChunk);
    bool hasDownloadChunk() const { return chunk != nullptr; }
    DownloadChunk* getDownloadChunk() const { return chunk; }
    // Unbinds without touching the piece.
    void unsetDownloadChunk();
    // Gives a bound piece back to the download side (ReleaseChunk).
    void releaseDownloadChunk();

    // A piece asked of a peer: the file, the piece's offset and size, and
    // the bytes asked for (its missing tail).
    struct PieceRequest {
        TTHValue tth;
        uint64_t offset;
        uint64_t size;
        uint64_t asked;
    };
    // For tests: told of every piece asked, on the loop thread, so that a
    // test sees each piece however briefly it runs.
    static void setPieceRequestHook(std::function<void(const PieceRequest&)> aHook);

    std::string Nick() const override { return nick; }
    uint64_t getDownloadSpeed() const override;
    // Bytes per second of the slower of the last two pieces, each from its
    // request to its last byte; 0 before the first.
    uint64_t getPieceRate() const { return pieceRate; }
    // Bytes the last piece's request asked for; 0 before the first piece.
    uint64_t getPieceBytes() const { return pieceBytes; }

    HandshakeState State() const { return state; }
    bool isDownloader() const { return state == Decided && ownWish == WishDownload; }
    bool isUploader() const { return state == Decided && ownWish == WishUpload; }
    Origin origin() const { return opener; }
    // Whether any byte came from the peer yet.
    bool heardFrom() const { return heard; }
    // Whether any byte came from the peer, also one not read yet (one
    // ioctl while none was read): a connection accepted in this loop turn
    // has had no read yet, whatever its peer sent.
    bool heardFromNow();
    // Whether any complete command came from the peer yet: its $MyNick,
    // the handshake's first.
    bool sentACommand() const { return state != WaitMyNick; }
    // Whether the peer's bytes have been read and parsed at least once: one
    // heard only through heardFromNow may have sent whole commands.
    bool wasRead() const { return read; }
    // An upload connection between requests: no slot held, no answer (a
    // file list's included) being sent or awaited.
    bool waitsForRequest() const { return isUploader() && !GetUpload() && !answering && !listAwaited; }
    // For one that waits for a request: since when, that is since its last
    // answer left or its handshake ended.
    timeval waitingSince() const { return handedAt; }
    uint32_t ownNumber() const { return number; }
    // Receiving a piece's raw bytes.
    bool isReceiving() const { return parser == &rawParser; }

protected:
    void ProtoFunctionBase(IParser::ParsedCommandBase* command) override;

private:
    void MyNick(IParser::ParsedCommandBase* command);
    void Supports(IParser::ParsedCommandBase* command);
    void Lock(IParser::ParsedCommandBase* command);
    void Direction(IParser::ParsedCommandBase* command);
    void Key(IParser::ParsedCommandBase* command);
    void ADCSND(IParser::ParsedCommandBase* command);
    void ADCGET(IParser::ParsedCommandBase* command);
    void Error(IParser::ParsedCommandBase* command);
    void MaxedOut(IParser::ParsedCommandBase* command);
    void To(IParser::ParsedCommandBase* command);
    void PC(IParser::ParsedCommandBase* command);

    void decide();
    // Asks the kernel to acknowledge what arrives at once (download side).
    void acknowledgeAtOnce();
    void rawData(IParser::ParsedCommandBase* command);
    void pieceComplete();
    // Past a piece's deadline: whether its bytes still come (then the
    // time-out is armed again), or it has stalled.
    bool pieceStillArriving();
    void backToCommands();
    // Releases a bound piece and marks the connection for deletion.
    void close(const std::string& reason);
    void armIdle();
    // The first bytes of a peer that opened the connection: from now on
    // the handshake's time-out applies, counted from the accept.
    void heardFirstBytes();
    // Upload side, after an $ADCGET is answered: no further request is
    // parsed or read, and the answer is watched for a stall, until the
    // answer has left (takeRequests).
    void holdRequests();
    void takeRequests();
    // On the stall watch's time-out: whether the peer took bytes of the
    // answer within Timing::uploadStall (then the watch is armed again).
    bool answerStillLeaving();
    // Whether an $ADCGET may start an upload here: the handshake made this
    // side the uploader, the registry knows the connection and nothing runs.
    bool canUpload();
    // A file list request: "files.xml" or "files.xml.bz2" and the range.
    struct ListRequest {
        std::string name;
        int64_t start = 0;
        int64_t bytes = 0;
    };
    void sendFileList(const ListRequest& request);
    // Before the share's first list is built: the request waits (reading
    // stays held) until the list is published, without holding the loop.
    void awaitFileList(const ListRequest& request);
    void fileListPublished();
    // An exception of an answer: "$Error File Not Available" and the close.
    void answerFailed(const std::string& reason);
    void sendFile(const DCParser::ADCGETCommand& request);
    void refuseRange(const std::string& message);
    DownloadManagerInterface& downloads() const;
    timeval now() const;

    DCClient* owner;
    Origin opener;
    bool heard = false;
    bool read = false;
    BandwidthMeter receiveMeter;
    HandshakeState state = WaitMyNick;
    std::string nick;
    Wish ownWish = WishUnknown;
    Wish peerWish = WishUnknown;
    uint32_t number;
    int32_t peerNumber = 0;
    DownloadChunk* chunk = nullptr;
    DCParser dcParser;
    RawDataParser rawParser;
    uint64_t lastPieceSpeed = 0;
    uint64_t pieceRate = 0;
    // The last piece's own rate (pieceRate is the slower of it and the one
    // before).
    uint64_t latestPieceRate = 0;
    uint64_t pieceBytes = 0;
    timeval requestedAt{0, 0};
    // The $ADCSND or the last byte of the piece being received.
    timeval lastDataAt{0, 0};
    // The range of the last $ADCGET the engine sent for the bound piece.
    int64_t requestedStart = 0;
    int64_t requestedBytes = 0;
    // Upload side: an answer is being sent (requests are held), the bytes
    // the peer had taken (bytesTakenByPeer) when last looked at, and when
    // that count last grew (between answers: when the last one ended).
    bool answering = false;
    uint64_t handedOver = 0;
    timeval handedAt{0, 0};
    // A list request waiting for the share's first list (see awaitFileList).
    bool listAwaited = false;
    ListRequest awaitedList;
    // What the list's waiter names the connection by: points at it for its
    // whole life, so the waiter's weak handle expires when it is deleted.
    std::shared_ptr<DCConnection*> liveHandle;
};
