#pragma once

#include <cstdint>
#include <string>

#include "CHash.h"
#include "DCParser.h"
#include "Path.h"
#include "netcore/NetworkAddr.h"

// The records DCParser makes, one class per NMDC command. They only carry
// the command's fields; the name each constructor sets is the key a
// connection dispatches on. Text fields hold the bytes as they came.

class DCParser::PipeCommand : public IParser::ParsedCommandBase {
public:
    PipeCommand() : ParsedCommandBase("pipe") {}
};

class DCParser::LockCommand : public IParser::ParsedCommandBase {
public:
    LockCommand() : ParsedCommandBase("Lock") {}
    std::string lock;
    // "undefined" when the $Lock carries no "Pk=" part.
    std::string pk;
};

class DCParser::KeyCommand : public IParser::ParsedCommandBase {
public:
    KeyCommand() : ParsedCommandBase("Key") {}
    std::string key;
};

class DCParser::PKCommand : public IParser::ParsedCommandBase {
public:
    PKCommand() : ParsedCommandBase("PK") {}
    std::string pk;
};

// The feature list is not kept: the engine asks nothing of the peer's.
class DCParser::SupportsCommand : public IParser::ParsedCommandBase {
public:
    SupportsCommand() : ParsedCommandBase("Supports") {}
};

class DCParser::ValidateNickCommand : public IParser::ParsedCommandBase {
public:
    ValidateNickCommand() : ParsedCommandBase("ValidateNick") {}
    std::string nick;
};

class DCParser::HelloCommand : public IParser::ParsedCommandBase {
public:
    HelloCommand() : ParsedCommandBase("Hello") {}
    std::string nick;
};

class DCParser::QuitCommand : public IParser::ParsedCommandBase {
public:
    QuitCommand() : ParsedCommandBase("Quit") {}
    std::string nick;
};

class DCParser::QuitVirtualCommand : public IParser::ParsedCommandBase {
public:
    QuitVirtualCommand() : ParsedCommandBase("QuitVirtual") {}
    std::string nick;
};

class DCParser::GetINFOCommand : public IParser::ParsedCommandBase {
public:
    GetINFOCommand() : ParsedCommandBase("GetINFO") {}
    // Both nicks of the command, as one text.
    std::string nick;
};

class DCParser::KickCommand : public IParser::ParsedCommandBase {
public:
    KickCommand() : ParsedCommandBase("Kick") {}
    std::string nick;
};

class DCParser::CheckUserCommand : public IParser::ParsedCommandBase {
public:
    CheckUserCommand() : ParsedCommandBase("CheckUser") {}
    std::string nick;
};

class DCParser::MyNickCommand : public IParser::ParsedCommandBase {
public:
    MyNickCommand() : ParsedCommandBase("MyNick") {}
    std::string nick;
};

class DCParser::ValidateDenideCommand : public IParser::ParsedCommandBase {
public:
    ValidateDenideCommand() : ParsedCommandBase("ValidateDenide") {}
    std::string nick;
};

class DCParser::MyPassCommand : public IParser::ParsedCommandBase {
public:
    MyPassCommand() : ParsedCommandBase("MyPass") {}
    std::string password;
};

// A hub's request for a password; `password` is never filled.
class DCParser::GetPassCommand : public IParser::ParsedCommandBase {
public:
    GetPassCommand() : ParsedCommandBase("GetPass") {}
    std::string password;
};

class DCParser::VersionCommand : public IParser::ParsedCommandBase {
public:
    VersionCommand() : ParsedCommandBase("Version") {}
    std::string versionText;
};

class DCParser::GetNickListCommand : public IParser::ParsedCommandBase {
public:
    GetNickListCommand() : ParsedCommandBase("GetNickList") {}
};

class DCParser::UserIPCommand : public IParser::ParsedCommandBase {
public:
    UserIPCommand() : ParsedCommandBase("UserIP") {}
    std::string nick;
    // Everything after the first nick, also when a hub lists several pairs.
    std::string ipText;
    // ipText as a host-order IPv4 number, -1 when it is no dotted address.
    int32_t ip = 0;
};

// $MyINFO and $MiINFO; both are named "MyINFO" and told apart by `type`.
class DCParser::MyINFOCommand : public IParser::ParsedCommandBase {
public:
    enum Type { TypeMyINFO = 0, TypeMiINFO = 1 };

    MyINFOCommand() : ParsedCommandBase("MyINFO") {}
    std::string nick;
    // Description and tag together.
    std::string description;
    // The speed text with its flag byte.
    std::string connection;
    int64_t shareSize = 0;
    // 0 only when the description holds "M:A".
    int32_t passive = 0;
    Type type = TypeMyINFO;
};

class DCParser::OpListCommand : public IParser::ParsedCommandBase {
public:
    OpListCommand() : ParsedCommandBase("OpList") {}
    // Every operator nick, keyed by itself.
    CHash<std::string> operators;
};

class DCParser::ConnectToMeCommand : public IParser::ParsedCommandBase {
public:
    ConnectToMeCommand() : ParsedCommandBase("ConnectToMe") {}
    std::string nick;
    // IPv4 -1 when the address is not a dotted IPv4 text.
    NetworkAddr peerAddress;
};

class DCParser::RevConnectToMeCommand : public IParser::ParsedCommandBase {
public:
    RevConnectToMeCommand() : ParsedCommandBase("RevConnectToMe") {}
    // The user who asks.
    std::string nick;
    std::string targetNick;
};

class DCParser::ChatCommand : public IParser::ParsedCommandBase {
public:
    ChatCommand() : ParsedCommandBase("chat") {}
    // Empty for a line without a "<nick>" prefix.
    std::string nick;
    // The word after a leading "+" or "!" of the text.
    std::string commandWord;
};

class DCParser::SearchCommand : public IParser::ParsedCommandBase {
public:
    SearchCommand() : ParsedCommandBase("Search") {}
    // IPv4 -1 and port 0 for a passive searcher.
    NetworkAddr searcherAddress;
    // The passive searcher's nick.
    std::string nick;
    // As sent: blanks written as "$", a TTH search with its "TTH:" prefix.
    std::string pattern;
    int32_t passive = 0;
    // A Search::FileType value when the peer sent a valid digit.
    int32_t fileType = 0;
};

class DCParser::ToCommand : public IParser::ParsedCommandBase {
public:
    ToCommand() : ParsedCommandBase("To:") {}
    std::string toNick;
    std::string fromNick;
    std::string nick;
    std::string text;
};

class DCParser::SRCommand : public IParser::ParsedCommandBase {
public:
    SRCommand() : ParsedCommandBase("SR") {}
    Path::Type type = Path::TYPE_DIR;
    int32_t slots = 0;
    int32_t freeSlots = 0;
    int64_t fileSize = 0;
    // Files only: the base32 text after "TTH:".
    std::string tthText;
    std::string answerNick;
    // Set on results routed through the hub to a passive searcher.
    std::string searchingNick;
    std::string resultName;
};

class DCParser::DirectionCommand : public IParser::ParsedCommandBase {
public:
    DirectionCommand() : ParsedCommandBase("Direction") {}
    // 0 only for the word "Upload".
    int32_t download = 0;
    int32_t number = 0;
};

class DCParser::FileLengthCommand : public IParser::ParsedCommandBase {
public:
    FileLengthCommand() : ParsedCommandBase("FileLength") {}
    int64_t fileLength = 0;
};

class DCParser::HubNameCommand : public IParser::ParsedCommandBase {
public:
    HubNameCommand() : ParsedCommandBase("HubName") {}
    std::string hubName;
};

class DCParser::ErrorCommand : public IParser::ParsedCommandBase {
public:
    ErrorCommand() : ParsedCommandBase("Error") {}
    std::string message;
};

class DCParser::MaxedOutCommand : public IParser::ParsedCommandBase {
public:
    MaxedOutCommand() : ParsedCommandBase("MaxedOut") {}
};

class DCParser::ADCSNDCommand : public IParser::ParsedCommandBase {
public:
    ADCSNDCommand() : ParsedCommandBase("ADCSND") {}
    std::string tthText;
    // NOT_A_NUMBER when the field is no number.
    int64_t start = 0;
    int64_t bytes = 0;
};

class DCParser::ADCGETCommand : public IParser::ParsedCommandBase {
public:
    ADCGETCommand() : ParsedCommandBase("ADCGET") {}
    // 0 for the kind "file", 1 for any other kind.
    int32_t type = 1;
    // With its prefix: "TTH/" and the base32 text, or a file-list name.
    std::string identifier;
    // NOT_A_NUMBER when the field is no number; a byte count of -1 asks
    // for everything from the start on.
    int64_t start = 0;
    int64_t bytes = 0;
};

class DCParser::ForceMoveCommand : public IParser::ParsedCommandBase {
public:
    ForceMoveCommand() : ParsedCommandBase("ForceMove") {}
    std::string host;
    uint16_t port = 0;
};

class DCParser::PortCheckerCommand : public IParser::ParsedCommandBase {
public:
    PortCheckerCommand() : ParsedCommandBase("PC") {}
    std::string checkData;
};
