#include "DCParser.h"

#include <cstring>
#include <memory>

#include "netcore/str.h"

namespace {

const size_t npos = static_cast<size_t>(-1);

[[noreturn]] void notWhole() {
    throw IParser::Exception();
}

size_t findByte(const char* data, size_t length, size_t from, char c) {
    if (from >= length)
        return npos;
    const void* hit = std::memchr(data + from, c, length - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - data) : npos;
}

// Start and byte count of a transfer: a field that is not a decimal number
// within range becomes NOT_A_NUMBER, which no handler accepts. Read the
// lenient way, such a field would silently name offset 0 or a 0 byte count.
int64_t transferNumber(const std::string& text) {
    int64_t value = 0;
    return str::parseInt64(text, value) ? value : DCParser::NOT_A_NUMBER;
}

size_t findEither(const char* data, size_t length, size_t from, char a, char b) {
    for (size_t i = from; i < length; ++i) {
        if (data[i] == a || data[i] == b)
            return i;
    }
    return npos;
}

// Reads one command's fields left to right. A field runs from the current
// position to its separator; a separator that has not arrived, or a field
// that would begin at or past the end of the buffer, means the command is
// not whole yet. Separators are sought to the end of the buffer, past any
// "|", so a malformed command waits for its separator.
class FieldReader {
public:
    FieldReader(const char* aData, size_t aLength, size_t start) : data(aData), length(aLength), pos(start) {}

    // The next field begins `skip` bytes after its separator.
    std::string upTo(char separator, size_t skip = 1) {
        requireInside(pos);
        return take(findByte(data, length, pos, separator), skip);
    }

    std::string upToEither(char a, char b) {
        requireInside(pos);
        return take(findEither(data, length, pos, a, b), 1);
    }

    void skip(size_t count) { pos += count; }
    void requireInside(size_t at) const {
        if (at >= length)
            notWhole();
    }

    size_t position() const { return pos; }
    char lastSeparator() const { return data[separator]; }
    // The command's length when the separator just read was its "|".
    uint64_t endAtSeparator() const { return separator + 1; }
    // The command's length through the first "|" at or after `from`.
    uint64_t endAtPipe(size_t from) const {
        const size_t pipe = findByte(data, length, from, '|');
        if (pipe == npos)
            notWhole();
        return pipe + 1;
    }
    uint64_t endAtPipeFromSeparator() const { return endAtPipe(separator); }

private:
    std::string take(size_t found, size_t skip) {
        if (found == npos)
            notWhole();
        std::string field(data + pos, found - pos);
        separator = found;
        pos = found + skip;
        return field;
    }

    const char* data;
    size_t length;
    size_t pos;
    size_t separator = 0;
};

template <class Record>
IParser::ParsedCommandBase* finish(std::unique_ptr<Record> record, const char* data, uint64_t length) {
    record->data = data;
    record->length = length;
    return record.release();
}

IParser::ParsedCommandBase* plainRecord(const char* data, uint64_t length) {
    return finish(std::make_unique<IParser::ParsedCommandBase>(), data, length);
}

bool startsWith(const char* data, size_t length, size_t at, const char* word) {
    const size_t wordLength = std::strlen(word);
    return at + wordLength <= length && std::memcmp(data + at, word, wordLength) == 0;
}

int32_t ipv4Of(const std::string& text) {
    return NetworkAddr(text, 0).Ip();
}

unsigned short portOf(const std::string& text) {
    return static_cast<unsigned short>(str::toShort(text));
}

// Longest table name; a longer name cannot be in the table.
const size_t MAX_NAME_LENGTH = 15;

// Buffers shorter than this may still be completed by any byte: every fixed
// offset and fixed length of the commands lies below it.
const size_t FIXED_PREFIX = 64;
// The most bytes a field start lies past the separator before it ($To:).
const size_t MAX_FIELD_SKIP = 8;

bool isSeparator(char c) {
    switch (c) {
    case '|':
    case ' ':
    case '$':
    case ':':
    case '>':
    case '?':
    case '\x05':
        return true;
    default:
        return false;
    }
}

} // namespace

DCParser::DCParser() : IParser("DCParser") {
    fillTable();
}

DCParser::~DCParser() = default;

void DCParser::fillTable() {
    commands.Add("Lock", &DCParser::Lock);
    commands.Add("Key", &DCParser::Key<KeyCommand, 5, &KeyCommand::key>);
    commands.Add("PK", &DCParser::Key<PKCommand, 4, &PKCommand::pk>);
    commands.Add("Supports", &DCParser::Supports);
    commands.Add("ValidateNick", &DCParser::ParseNickCommand<ValidateNickCommand, 14>);
    commands.Add("Hello", &DCParser::ParseNickCommand<HelloCommand, 7>);
    commands.Add("Quit", &DCParser::ParseNickCommand<QuitCommand, 6>);
    commands.Add("QuitVirtual", &DCParser::ParseNickCommand<QuitVirtualCommand, 13>);
    commands.Add("GetINFO", &DCParser::ParseNickCommand<GetINFOCommand, 9>);
    commands.Add("Kick", &DCParser::ParseNickCommand<KickCommand, 6>);
    commands.Add("CheckUser", &DCParser::ParseNickCommand<CheckUserCommand, 11>);
    commands.Add("MyNick", &DCParser::ParseNickCommand<MyNickCommand, 8>);
    commands.Add("ValidateDenide", &DCParser::ParseNickCommand<ValidateDenideCommand, 16>);
    commands.Add("MyPass", &DCParser::MyPass);
    commands.Add("GetPass", &DCParser::GetPass);
    commands.Add("Version", &DCParser::Version);
    commands.Add("GetNickList", &DCParser::GetNickList);
    commands.Add("UserIP", &DCParser::UserIP);
    commands.Add("MyINFO", &DCParser::MyINFO<MyINFOCommand::TypeMyINFO>);
    commands.Add("MiINFO", &DCParser::MyINFO<MyINFOCommand::TypeMiINFO>);
    commands.Add("OpList", &DCParser::OpList);
    commands.Add("ConnectToMe", &DCParser::ConnectToMe);
    commands.Add("RevConnectToMe", &DCParser::RevConnectToMe);
    commands.Add("chat", &DCParser::chat);
    commands.Add("Search", &DCParser::Search);
    commands.Add("To:", &DCParser::To);
    commands.Add("SR", &DCParser::SR);
    commands.Add("Direction", &DCParser::Direction);
    commands.Add("FileLength", &DCParser::FileLength);
    commands.Add("HubName", &DCParser::HubName);
    commands.Add("Error", &DCParser::Error);
    commands.Add("MaxedOut", &DCParser::MaxedOut);
    commands.Add("ADCSND", &DCParser::ADCSND);
    commands.Add("ADCGET", &DCParser::ADCGET);
    commands.Add("ForceMove", &DCParser::ForceMove);
    commands.Add("PC", &DCParser::PortCheck);
}

DCParser::ParseFunction DCParser::lookUp(const char* data, size_t nameEnd) const {
    const size_t nameLength = nameEnd - 1;
    // An embedded zero byte would cut the name short in the table's look-up.
    if (nameLength == 0 || nameLength > MAX_NAME_LENGTH || std::memchr(data + 1, '\0', nameLength))
        return nullptr;
    char name[MAX_NAME_LENGTH + 1];
    std::memcpy(name, data + 1, nameLength);
    name[nameLength] = '\0';
    const auto it = commands.find(name);
    return it == commands.end() ? nullptr : it->second;
}

IParser::ParsedCommandBase* DCParser::ParseNext(const char* data, size_t length) {
    if (length == 0)
        notWhole();
    if (data[0] == '|')
        return finish(std::make_unique<PipeCommand>(), data, 1);
    if (data[0] != '$')
        return chat(data, length);

    const size_t nameEnd = findEither(data, length, 1, ' ', '|');
    if (nameEnd == npos)
        notWhole();
    if (const ParseFunction parse = lookUp(data, nameEnd))
        return (this->*parse)(data, length);
    // Unknown names, the empty one included, run to their "|" and reach the
    // connection's fallback handler; input never stays stuck on them.
    FieldReader reader(data, length, nameEnd);
    return plainRecord(data, reader.endAtPipe(nameEnd));
}

bool DCParser::MayHoldWholeCommand(const char* data, size_t length, size_t knownIncomplete) const {
    if (knownIncomplete < FIXED_PREFIX)
        return true;
    for (size_t i = knownIncomplete - MAX_FIELD_SKIP; i < length; ++i) {
        if (isSeparator(data[i]))
            return true;
    }
    return false;
}

IParser::ParsedCommandBase* DCParser::Lock(const char* data, size_t length) {
    auto record = std::make_unique<LockCommand>();
    FieldReader reader(data, length, 6);
    record->lock = reader.upTo(' ');
    const size_t afterLock = reader.position();
    if (afterLock + 3 > length)
        notWhole();
    if (startsWith(data, length, afterLock, "Pk=")) {
        reader.skip(3);
        record->pk = reader.upTo('|');
        return finish(std::move(record), data, reader.endAtSeparator());
    }
    record->pk = "undefined";
    return finish(std::move(record), data, reader.endAtPipe(afterLock));
}

template <class Record, size_t Offset, std::string Record::*Field>
IParser::ParsedCommandBase* DCParser::Key(const char* data, size_t length) {
    auto record = std::make_unique<Record>();
    FieldReader reader(data, length, Offset);
    (*record).*Field = reader.upTo('|');
    return finish(std::move(record), data, reader.endAtSeparator());
}

IParser::ParsedCommandBase* DCParser::Supports(const char* data, size_t length) {
    FieldReader reader(data, length, 10);
    reader.requireInside(10);
    return finish(std::make_unique<SupportsCommand>(), data, reader.endAtPipe(10));
}

template <class Record, size_t Offset>
IParser::ParsedCommandBase* DCParser::ParseNickCommand(const char* data, size_t length) {
    auto record = std::make_unique<Record>();
    FieldReader reader(data, length, Offset);
    record->nick = reader.upTo('|');
    return finish(std::move(record), data, reader.endAtSeparator());
}

IParser::ParsedCommandBase* DCParser::MyPass(const char* data, size_t length) {
    auto record = std::make_unique<MyPassCommand>();
    FieldReader reader(data, length, 8);
    record->password = reader.upTo('|');
    return finish(std::move(record), data, reader.endAtSeparator());
}

// The name was framed by a blank or "|", so the buffer holds these bytes.
IParser::ParsedCommandBase* DCParser::GetPass(const char* data, size_t) {
    return finish(std::make_unique<GetPassCommand>(), data, 9);
}

IParser::ParsedCommandBase* DCParser::GetNickList(const char* data, size_t) {
    return finish(std::make_unique<GetNickListCommand>(), data, 13);
}

IParser::ParsedCommandBase* DCParser::Version(const char* data, size_t length) {
    auto record = std::make_unique<VersionCommand>();
    FieldReader reader(data, length, 9);
    record->versionText = reader.upTo('|');
    return finish(std::move(record), data, reader.endAtSeparator());
}

IParser::ParsedCommandBase* DCParser::UserIP(const char* data, size_t length) {
    auto record = std::make_unique<UserIPCommand>();
    FieldReader reader(data, length, 8);
    record->nick = reader.upTo(' ');
    record->ipText = reader.upTo('|');
    record->ip = ipv4Of(record->ipText);
    return finish(std::move(record), data, reader.endAtSeparator());
}

template <int Type>
IParser::ParsedCommandBase* DCParser::MyINFO(const char* data, size_t length) {
    auto record = std::make_unique<MyINFOCommand>();
    record->type = static_cast<MyINFOCommand::Type>(Type);
    FieldReader reader(data, length, 13); // "$ALL " is skipped, not compared
    record->nick = reader.upTo(' ');
    record->description = reader.upTo('$', 3); // then " $"
    record->passive = record->description.find("M:A") == std::string::npos ? 1 : 0;
    record->connection = reader.upTo('$');
    reader.upTo('$'); // the e-mail, not kept
    record->shareSize = str::toInt64(reader.upTo('$'));
    return finish(std::move(record), data, reader.endAtPipeFromSeparator());
}

IParser::ParsedCommandBase* DCParser::OpList(const char* data, size_t length) {
    auto record = std::make_unique<OpListCommand>();
    FieldReader reader(data, length, 8);
    const std::string list = reader.upTo('|');
    size_t begin = 0;
    while (begin <= list.size()) {
        size_t end = list.find("$$", begin);
        if (end == std::string::npos)
            end = list.size();
        const std::string nick = list.substr(begin, end - begin);
        if (!nick.empty())
            record->operators.Add(nick, nick);
        begin = end + 2;
    }
    return finish(std::move(record), data, reader.endAtSeparator());
}

IParser::ParsedCommandBase* DCParser::ConnectToMe(const char* data, size_t length) {
    auto record = std::make_unique<ConnectToMeCommand>();
    FieldReader reader(data, length, 13);
    record->nick = reader.upTo(' ');
    const std::string ipText = reader.upTo(':');
    record->peerAddress = NetworkAddr(ipText, portOf(reader.upTo('|')));
    return finish(std::move(record), data, reader.endAtSeparator());
}

IParser::ParsedCommandBase* DCParser::RevConnectToMe(const char* data, size_t length) {
    auto record = std::make_unique<RevConnectToMeCommand>();
    FieldReader reader(data, length, 16);
    record->nick = reader.upTo(' ');
    record->targetNick = reader.upTo('|');
    return finish(std::move(record), data, reader.endAtSeparator());
}

// A chat line always ends at its first "|": a short line ("a|", "<bob>|")
// must not wait for, and then swallow, the commands that follow it.
IParser::ParsedCommandBase* DCParser::chat(const char* data, size_t length) {
    const size_t end = findByte(data, length, 0, '|');
    if (end == npos)
        notWhole();
    auto record = std::make_unique<ChatCommand>();
    size_t text = 2;
    if (data[0] == '<') {
        const size_t close = findByte(data, end, 1, '>');
        if (close != npos) {
            record->nick.assign(data + 1, close - 1);
            text = close + 2;
        }
    }
    if (text < end && (data[text] == '+' || data[text] == '!')) {
        size_t wordEnd = findByte(data, end, text + 1, ' ');
        if (wordEnd == npos)
            wordEnd = end;
        record->commandWord.assign(data + text + 1, wordEnd - text - 1);
    }
    return finish(std::move(record), data, end + 1);
}

IParser::ParsedCommandBase* DCParser::Search(const char* data, size_t length) {
    auto record = std::make_unique<SearchCommand>();
    FieldReader reader(data, length, 8);
    const int32_t ip = ipv4Of(reader.upTo(':'));
    // Then the blank, the restriction flags and their "?"s.
    const std::string nickOrPort = reader.upTo(' ', 5);
    if (ip == -1) {
        record->passive = 1;
        record->nick = nickOrPort;
        record->searcherAddress = NetworkAddr();
        record->searcherAddress.Ip(-1);
    } else {
        record->searcherAddress.Ip(ip);
        record->searcherAddress.Port(portOf(nickOrPort));
    }
    reader.upTo('?'); // the size, not read
    reader.requireInside(reader.position());
    // May lie outside Search::FileType for a malformed digit.
    record->fileType = data[reader.position()] - '0';
    reader.skip(2); // the digit and its "?"
    record->pattern = reader.upTo('|');
    return finish(std::move(record), data, reader.endAtSeparator());
}

IParser::ParsedCommandBase* DCParser::To(const char* data, size_t length) {
    auto record = std::make_unique<ToCommand>();
    FieldReader reader(data, length, 5);
    record->toNick = reader.upTo(' ', 7);   // then "From: ", not compared
    record->fromNick = reader.upTo(' ', 3); // then "$<"
    record->nick = reader.upTo('>', 2);     // then a blank
    record->text = reader.upTo('|');
    return finish(std::move(record), data, reader.endAtSeparator());
}

namespace {

// The $SR fields are found from the end backwards, because the result name
// may hold blanks. `end` is the end mark; each take moves it to the
// separator taken.
class SRSeparators {
public:
    SRSeparators(const char* aData, size_t aFirst, size_t aEnd) : data(aData), first(aFirst), end(aEnd) {
        locate();
    }

    // Takes the nearest separator when it is `kind` and returns the text
    // between it and the old end mark.
    bool take(char kind, std::string& text) {
        if (nearest == npos || data[nearest] != kind)
            return false;
        text.assign(data + nearest + 1, end - nearest - 1);
        end = nearest;
        locate();
        return true;
    }

    size_t endMark() const { return end; }

private:
    // Separators count only after the name's first byte.
    void locate() {
        nearest = npos;
        for (size_t i = end; i > first + 1; --i) {
            if (data[i - 1] == ' ' || data[i - 1] == '\x05') {
                nearest = i - 1;
                return;
            }
        }
    }

    const char* data;
    size_t first;
    size_t end;
    size_t nearest = npos;
};

} // namespace

IParser::ParsedCommandBase* DCParser::SR(const char* data, size_t length) {
    auto record = std::make_unique<SRCommand>();
    FieldReader reader(data, length, 4);
    record->answerNick = reader.upTo(' ');
    const size_t rest = reader.position();
    reader.requireInside(rest);
    const uint64_t commandLength = reader.endAtPipe(rest);

    SRSeparators separators(data, rest, static_cast<size_t>(commandLength - 1));
    std::string text;
    if (separators.take('\x05', text))
        record->searchingNick = text;
    separators.take(' ', text); // the bracketed hub address
    std::string hubText;
    separators.take('\x05', hubText);
    if (separators.take(' ', text)) {
        record->freeSlots = str::toInt(text);
        const size_t slash = text.find('/');
        record->slots = slash == std::string::npos ? 0 : str::toInt(text.substr(slash + 1));
    }
    if (separators.take('\x05', text)) {
        record->fileSize = str::toInt64(text);
        record->type = Path::TYPE_FILE;
    }
    record->resultName.assign(data + rest, separators.endMark() - rest);

    if (record->type == Path::TYPE_FILE) {
        if (hubText.size() < 4)
            return plainRecord(data, commandLength);
        record->tthText = hubText.substr(4); // after "TTH:", not compared
    }
    return finish(std::move(record), data, commandLength);
}

IParser::ParsedCommandBase* DCParser::Direction(const char* data, size_t length) {
    auto record = std::make_unique<DirectionCommand>();
    FieldReader reader(data, length, 11);
    record->download = reader.upTo(' ') == "Upload" ? 0 : 1;
    record->number = str::toInt(reader.upTo('|'));
    return finish(std::move(record), data, reader.endAtSeparator());
}

IParser::ParsedCommandBase* DCParser::FileLength(const char* data, size_t length) {
    auto record = std::make_unique<FileLengthCommand>();
    FieldReader reader(data, length, 12);
    record->fileLength = str::toInt64(reader.upTo('|'));
    return finish(std::move(record), data, reader.endAtSeparator());
}

IParser::ParsedCommandBase* DCParser::HubName(const char* data, size_t length) {
    auto record = std::make_unique<HubNameCommand>();
    FieldReader reader(data, length, 9);
    record->hubName = reader.upTo('|');
    return finish(std::move(record), data, reader.endAtSeparator());
}

IParser::ParsedCommandBase* DCParser::Error(const char* data, size_t length) {
    auto record = std::make_unique<ErrorCommand>();
    FieldReader reader(data, length, 7);
    record->message = reader.upTo('|');
    return finish(std::move(record), data, reader.endAtSeparator());
}

IParser::ParsedCommandBase* DCParser::MaxedOut(const char* data, size_t length) {
    FieldReader reader(data, length, 9);
    return finish(std::make_unique<MaxedOutCommand>(), data, reader.endAtPipe(9));
}

IParser::ParsedCommandBase* DCParser::ADCSND(const char* data, size_t length) {
    if (length < 14)
        notWhole();
    FieldReader reader(data, length, 17);
    if (!startsWith(data, length, 8, "file"))
        return plainRecord(data, reader.endAtPipe(8));
    if (length < 18)
        notWhole();
    // File lists and other identifiers get no ADCSND record.
    if (!startsWith(data, length, 13, "TTH/"))
        return plainRecord(data, reader.endAtPipe(8));
    auto record = std::make_unique<ADCSNDCommand>();
    record->tthText = reader.upTo(' ');
    record->start = transferNumber(reader.upTo(' '));
    record->bytes = transferNumber(reader.upToEither(' ', '|')); // flags may follow
    return finish(std::move(record), data, reader.endAtPipeFromSeparator());
}

IParser::ParsedCommandBase* DCParser::ADCGET(const char* data, size_t length) {
    if (length < 14)
        notWhole();
    auto record = std::make_unique<ADCGETCommand>();
    FieldReader reader(data, length, 13);
    if (!startsWith(data, length, 8, "file"))
        return finish(std::move(record), data, reader.endAtPipe(8));
    record->type = 0;
    if (length < 18)
        notWhole();
    record->identifier = reader.upTo(' ');
    record->start = transferNumber(reader.upTo(' '));
    record->bytes = transferNumber(reader.upToEither(' ', '|')); // flags may follow
    return finish(std::move(record), data, reader.endAtPipeFromSeparator());
}

IParser::ParsedCommandBase* DCParser::ForceMove(const char* data, size_t length) {
    auto record = std::make_unique<ForceMoveCommand>();
    FieldReader reader(data, length, 11);
    record->host = reader.upToEither(':', '|');
    if (reader.lastSeparator() == '|') {
        record->port = DEFAULT_HUB_PORT;
        return finish(std::move(record), data, reader.endAtSeparator());
    }
    record->port = portOf(reader.upTo('|'));
    return finish(std::move(record), data, reader.endAtSeparator());
}

// Port-check data has a fixed size; the sender puts nothing after it that
// the connection still needs, so the record takes the whole buffer.
IParser::ParsedCommandBase* DCParser::PortCheck(const char* data, size_t length) {
    if (length < 40)
        notWhole();
    auto record = std::make_unique<PortCheckerCommand>();
    record->checkData.assign(data + 4, 36);
    return finish(std::move(record), data, length);
}
