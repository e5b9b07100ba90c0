#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CHash.h"
#include "IParser.h"

// The NMDC (Direct Connect) parser. ParseNext frames the first command of the
// buffered input, looks its name up in the command table and lets that
// entry's parse function build a record of the command's fields. Records
// keep the wire bytes as they stand: no code page is converted and no
// escape is undone.
//
// A parser keeps nothing between calls (every call starts again at the
// command's first byte) and the table is only read after construction, so
// a parser runs on its connection's loop thread without locks.
//
// The record classes are declared here and defined in DCCommands.h, which
// this header includes at its end, so including either header is enough.
class DCParser : public IParser {
public:
    class PipeCommand;
    class LockCommand;
    class KeyCommand;
    class PKCommand;
    class SupportsCommand;
    class ValidateNickCommand;
    class HelloCommand;
    class QuitCommand;
    class QuitVirtualCommand;
    class GetINFOCommand;
    class KickCommand;
    class CheckUserCommand;
    class MyNickCommand;
    class ValidateDenideCommand;
    class MyPassCommand;
    class GetPassCommand;
    class VersionCommand;
    class GetNickListCommand;
    class UserIPCommand;
    class MyINFOCommand;
    class OpListCommand;
    class ConnectToMeCommand;
    class RevConnectToMeCommand;
    class ChatCommand;
    class SearchCommand;
    class ToCommand;
    class SRCommand;
    class DirectionCommand;
    class FileLengthCommand;
    class HubNameCommand;
    class ErrorCommand;
    class MaxedOutCommand;
    class ADCSNDCommand;
    class ADCGETCommand;
    class ForceMoveCommand;
    class PortCheckerCommand;

    // The port a $ForceMove that names only a host redirects to.
    static const unsigned short DEFAULT_HUB_PORT = 411;
    // The start or byte count of an $ADCGET or $ADCSND whose field is not a
    // decimal number within range: below every value a handler accepts
    // (a start is at least 0, a byte count at least -1).
    static constexpr int64_t NOT_A_NUMBER = INT64_MIN;

    DCParser();
    ~DCParser() override;

    ParsedCommandBase* ParseNext(const char* data, size_t length) override;

    // Sound for every input: a buffer found incomplete can only become whole
    // through a new separator byte, or through a separator near its old end
    // that now has room for the fixed-width field after it, or while it is
    // still shorter than every fixed offset the commands use.
    bool MayHoldWholeCommand(const char* data, size_t length, size_t knownIncomplete) const override;

    // Parse functions, one per table entry. Each gets the command's first
    // byte and every buffered byte after it, and throws IParser::Exception
    // while the command is not whole.
    ParsedCommandBase* Lock(const char* data, size_t length);
    template <class Record, size_t Offset, std::string Record::*Field>
    ParsedCommandBase* Key(const char* data, size_t length);
    ParsedCommandBase* Supports(const char* data, size_t length);
    template <class Record, size_t Offset>
    ParsedCommandBase* ParseNickCommand(const char* data, size_t length);
    ParsedCommandBase* MyPass(const char* data, size_t length);
    ParsedCommandBase* GetPass(const char* data, size_t length);
    ParsedCommandBase* Version(const char* data, size_t length);
    ParsedCommandBase* GetNickList(const char* data, size_t length);
    ParsedCommandBase* UserIP(const char* data, size_t length);
    template <int Type>
    ParsedCommandBase* MyINFO(const char* data, size_t length);
    ParsedCommandBase* OpList(const char* data, size_t length);
    ParsedCommandBase* ConnectToMe(const char* data, size_t length);
    ParsedCommandBase* RevConnectToMe(const char* data, size_t length);
    ParsedCommandBase* chat(const char* data, size_t length);
    ParsedCommandBase* Search(const char* data, size_t length);
    ParsedCommandBase* To(const char* data, size_t length);
    ParsedCommandBase* SR(const char* data, size_t length);
    ParsedCommandBase* Direction(const char* data, size_t length);
    ParsedCommandBase* FileLength(const char* data, size_t length);
    ParsedCommandBase* HubName(const char* data, size_t length);
    ParsedCommandBase* Error(const char* data, size_t length);
    ParsedCommandBase* MaxedOut(const char* data, size_t length);
    ParsedCommandBase* ADCSND(const char* data, size_t length);
    ParsedCommandBase* ADCGET(const char* data, size_t length);
    ParsedCommandBase* ForceMove(const char* data, size_t length);
    ParsedCommandBase* PortCheck(const char* data, size_t length);

private:
    using ParseFunction = ParsedCommandBase* (DCParser::*)(const char*, size_t);

    void fillTable();
    // The table function for the name that starts at data[1] and ends before
    // data[nameEnd]; null for names the table does not hold.
    ParseFunction lookUp(const char* data, size_t nameEnd) const;

    CHash<ParseFunction> commands;
};

#include "DCCommands.h"
