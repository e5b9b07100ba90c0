/*
 * Tests DCParser against a table of NMDC input streams by comparing one text line per returned
 * record. describe finds a printer by the record's Name() and writes the consumed length and the
 * fields. parseWhole calls ParseNext repeatedly on one buffer, checks that each record starts at
 * the buffer and fits inside it, erases the consumed bytes and frees the record, and stops at the
 * "Not whole command" exception. parseInChunks replays the same input in pieces and uses
 * MayHoldWholeCommand to skip parsing the way a connection does, so the tests can require that
 * records never depend on how bytes arrive. Further tests cover port-check data, a malformed
 * command that swallows the next one, and the pre-check itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "DCParser.h"

namespace {

using Record = IParser::ParsedCommandBase;

// Control bytes, bytes 0x7F and above, and the backslash itself become \xNN. This keeps expected
// strings ASCII and stops an escape from being confused with a literal backslash; the path
// dir\file prints as dir\x5cfile, as the SR cases expect.
std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            // Four output characters plus the terminating zero.
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string addr(const NetworkAddr& a) {
    // An Ip() of -1 prints as "-1" instead of going through toStr; the cases give it for a host
    // name and for the passive Hub: searcher form.
    const std::string ip = a.Ip() == -1 ? "-1" : a.toStr(false);
    return ip + ":" + std::to_string(a.Port());
}

// One line per record: "Name/length{field=value,...}", every field in
// declaration order, bytes outside ASCII as \xNN.
using Printer = std::function<std::string(const Record&)>;

// Lets the table hold printers for different record types under one signature. The static_cast
// relies on the map key matching the record's Name(), which ties each name to one record type.
template <class R>
Printer fields(std::function<std::string(const R&)> print) {
    return [print](const Record& r) { return print(static_cast<const R&>(r)); };
}

// Printer for the many commands whose only compared field is nick.
template <class R>
Printer nickOf() {
    return fields<R>([](const R& r) { return "nick=" + r.nick; });
}

// Keyed by Name(). An empty printer means the record has no fields to compare, and describe then
// prints only the name and length. The table is built once as a function-local static.
const std::map<std::string, Printer>& printers() {
    using P = DCParser;
    static const std::map<std::string, Printer> table = {
        {"pipe", [](const Record&) { return std::string(); }},
        {"CommandBase", [](const Record&) { return std::string(); }},
        {"Lock", fields<P::LockCommand>([](auto& r) { return "lock=" + r.lock + ",pk=" + r.pk; })},
        {"Key", fields<P::KeyCommand>([](auto& r) { return "key=" + r.key; })},
        {"PK", fields<P::PKCommand>([](auto& r) { return "pk=" + r.pk; })},
        {"Supports", [](const Record&) { return std::string(); }},
        {"ValidateNick", nickOf<P::ValidateNickCommand>()},
        {"Hello", nickOf<P::HelloCommand>()},
        {"Quit", nickOf<P::QuitCommand>()},
        {"QuitVirtual", nickOf<P::QuitVirtualCommand>()},
        {"GetINFO", nickOf<P::GetINFOCommand>()},
        {"Kick", nickOf<P::KickCommand>()},
        {"CheckUser", nickOf<P::CheckUserCommand>()},
        {"MyNick", nickOf<P::MyNickCommand>()},
        {"ValidateDenide", nickOf<P::ValidateDenideCommand>()},
        {"MyPass", fields<P::MyPassCommand>([](auto& r) { return "password=" + r.password; })},
        {"GetPass", fields<P::GetPassCommand>([](auto& r) { return "password=" + r.password; })},
        {"Version", fields<P::VersionCommand>([](auto& r) { return "versionText=" + r.versionText; })},
        {"GetNickList", [](const Record&) { return std::string(); }},
        {"UserIP", fields<P::UserIPCommand>([](auto& r) {
             return "nick=" + r.nick + ",ipText=" + r.ipText + ",ip=" + std::to_string(r.ip);
         })},
        {"MyINFO", fields<P::MyINFOCommand>([](auto& r) {
             return "nick=" + r.nick + ",description=" + r.description + ",connection=" + r.connection +
                    ",shareSize=" + std::to_string(r.shareSize) + ",passive=" + std::to_string(r.passive) +
                    ",type=" + std::to_string(r.type);
         })},
        {"OpList", fields<P::OpListCommand>([](auto& r) {
             // Each key is compared as a C string with its value, so every key must equal its
             // nick. The nicks are sorted so the expected text does not depend on the container's
             // order.
             std::vector<std::string> nicks;
             for (auto it = r.operators.begin(); it != r.operators.end(); ++it) {
                 EXPECT_STREQ(it->first, it->second.c_str());
                 nicks.push_back(it->second);
             }
             std::sort(nicks.begin(), nicks.end());
             std::string out = "operators=";
             for (auto& n : nicks)
                 out += n + ";";
             return out;
         })},
        {"ConnectToMe", fields<P::ConnectToMeCommand>([](auto& r) {
             return "nick=" + r.nick + ",peer=" + addr(r.peerAddress);
         })},
        {"RevConnectToMe", fields<P::RevConnectToMeCommand>([](auto& r) {
             return "nick=" + r.nick + ",targetNick=" + r.targetNick;
         })},
        {"chat", fields<P::ChatCommand>([](auto& r) { return "nick=" + r.nick + ",commandWord=" + r.commandWord; })},
        {"Search", fields<P::SearchCommand>([](auto& r) {
             return "searcher=" + addr(r.searcherAddress) + ",nick=" + r.nick + ",pattern=" + r.pattern +
                    ",passive=" + std::to_string(r.passive) + ",fileType=" + std::to_string(r.fileType);
         })},
        {"To:", fields<P::ToCommand>([](auto& r) {
             return "toNick=" + r.toNick + ",fromNick=" + r.fromNick + ",nick=" + r.nick + ",text=" + r.text;
         })},
        {"SR", fields<P::SRCommand>([](auto& r) {
             return "type=" + std::to_string(r.type) + ",slots=" + std::to_string(r.slots) +
                    ",freeSlots=" + std::to_string(r.freeSlots) + ",fileSize=" + std::to_string(r.fileSize) +
                    ",tthText=" + r.tthText + ",answerNick=" + r.answerNick + ",searchingNick=" + r.searchingNick +
                    ",resultName=" + r.resultName;
         })},
        {"Direction", fields<P::DirectionCommand>([](auto& r) {
             return "download=" + std::to_string(r.download) + ",number=" + std::to_string(r.number);
         })},
        {"FileLength", fields<P::FileLengthCommand>([](auto& r) { return "fileLength=" + std::to_string(r.fileLength); })},
        {"HubName", fields<P::HubNameCommand>([](auto& r) { return "hubName=" + r.hubName; })},
        {"Error", fields<P::ErrorCommand>([](auto& r) { return "message=" + r.message; })},
        {"MaxedOut", [](const Record&) { return std::string(); }},
        {"ADCSND", fields<P::ADCSNDCommand>([](auto& r) {
             return "tthText=" + r.tthText + ",start=" + std::to_string(r.start) + ",bytes=" + std::to_string(r.bytes);
         })},
        {"ADCGET", fields<P::ADCGETCommand>([](auto& r) {
             return "type=" + std::to_string(r.type) + ",identifier=" + r.identifier +
                    ",start=" + std::to_string(r.start) + ",bytes=" + std::to_string(r.bytes);
         })},
        {"ForceMove", fields<P::ForceMoveCommand>([](auto& r) { return "host=" + r.host + ",port=" + std::to_string(r.port); })},
        {"PC", fields<P::PortCheckerCommand>([](auto& r) { return "checkData=" + r.checkData; })},
    };
    return table;
}

std::string describe(const Record& record) {
    // A name without a printer gives a marker that no expected record contains, so the comparison
    // fails visibly instead of the code casting to a wrong type.
    const auto it = printers().find(record.Name());
    if (it == printers().end())
        return "unexpected name " + record.Name();
    const std::string body = it->second(record);
    // For example "$Hello x|" gives Hello/9{nick=x}. Escaping is applied to the whole body after
    // the printer has run, so printers build plain text.
    return record.Name() + "/" + std::to_string(record.length) + (body.empty() ? "" : "{" + printable(body) + "}");
}

// What a connection sees: every whole command, in order, however the bytes
// arrive; the bytes of an unfinished command stay in the buffer.
struct Parsed {
    // describe() lines in the order the commands were parsed.
    std::vector<std::string> records;
    // Bytes not yet consumed, which can only be an unfinished command.
    std::string rest;
};

// Parses the whole commands at the start of `buffer`, consuming them.
void parseWhole(DCParser& parser, std::string& buffer, std::vector<std::string>& out) {
    while (!buffer.empty()) {
        Record* record = nullptr;
        try {
            // ParseNext sees the whole remaining buffer and throws when it does not start with a
            // whole command.
            record = parser.ParseNext(buffer.data(), buffer.size());
        } catch (const IParser::Exception& e) {
            // Any other message fails the test. The unfinished bytes stay in the buffer for the
            // next chunk.
            EXPECT_STREQ(e.what(), "Not whole command");
            return;
        }
        // A record must point at the buffer start, and its length must be between 1 and the buffer
        // size. That length is what gets erased: 0 would loop forever and a larger value would run
        // past the end.
        EXPECT_EQ(record->data, buffer.data());
        EXPECT_GE(record->length, 1u);
        EXPECT_LE(record->length, buffer.size());
        out.push_back(describe(*record));
        // Only the consumed prefix is dropped, so what follows becomes the start of the next call.
        buffer.erase(0, record->length);
        IParser::Free(record);
    }
}

// Parses the input as one buffer with a fresh parser. Whatever stays in rest is an unfinished
// command.
Parsed parseAtOnce(const std::string& input) {
    DCParser parser;
    Parsed parsed;
    parsed.rest = input;
    parseWhole(parser, parsed.rest, parsed.records);
    return parsed;
}

// True when ParseNext throws IParser::Exception for this buffer; a returned record is freed at
// once.
bool throwsNotWhole(DCParser& parser, const std::string& buffer) {
    try {
        IParser::Free(parser.ParseNext(buffer.data(), buffer.size()));
        return false;
    } catch (const IParser::Exception&) {
        return true;
    }
}

// Feeds the input in the given chunk sizes the way the connection does,
// including its pre-check that skips parsing while the new bytes cannot
// complete a command (and checks that the skip was right).
Parsed parseInChunks(const std::string& input, const std::vector<size_t>& chunks) {
    DCParser parser;
    Parsed parsed;
    // Size of the buffer when it was last found unfinished. It is 0 before any parse and after the
    // buffer empties, and 0 forces a real parse. It is passed to MayHoldWholeCommand as the number
    // of bytes already known not to hold a whole command.
    size_t knownIncomplete = 0;
    size_t offset = 0;
    for (size_t chunk : chunks) {
        parsed.rest.append(input, offset, chunk);
        offset += chunk;
        // When the pre-check says the grown buffer still cannot hold a whole command, parsing is
        // skipped. The test confirms that ParseNext would indeed have thrown, so a wrong skip
        // fails and names the byte offset.
        if (knownIncomplete > 0 &&
            !parser.MayHoldWholeCommand(parsed.rest.data(), parsed.rest.size(), knownIncomplete)) {
            EXPECT_TRUE(throwsNotWhole(parser, parsed.rest))
                << "pre-check skipped a whole command after " << offset << " bytes";
            // The grown buffer becomes the known-incomplete size checked against the next chunk.
            knownIncomplete = parsed.rest.size();
            continue;
        }
        parseWhole(parser, parsed.rest, parsed.records);
        // parseWhole stops only at an empty buffer or an unfinished command.
        knownIncomplete = parsed.rest.size();
    }
    return parsed;
}

// One-byte chunks, so every prefix of the input is seen by the parser or the pre-check.
std::vector<size_t> byteByByte(size_t size) {
    return std::vector<size_t>(size, 1);
}

// Chunk sizes run from 1 to 9, and the last one is cut to what remains, so they always sum to
// size. For size 5 and a first draw of 7, the result is the single chunk {5}.
std::vector<size_t> randomSplit(size_t size, std::mt19937& random) {
    std::vector<size_t> chunks;
    while (size > 0) {
        const size_t chunk = std::min<size_t>(size, std::uniform_int_distribution<size_t>(1, 9)(random));
        chunks.push_back(chunk);
        size -= chunk;
    }
    return chunks;
}

// what names the case in failure traces. records are the describe() lines expected when the whole
// input is parsed at once.
struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> records; // empty: the input is not whole yet
};

// Uses an explicit length so embedded zero bytes are kept.
std::string bytes(const char* text, size_t length) {
    return std::string(text, length);
}

// Makes the MyINFO record 26 + 200 = 226 bytes long: 17 bytes for "$MyINFO $ALL bob " and 9 for "$
// $1$$7$|".
const std::string longDescription(200, 'd');
// Gives a Lock record of 6 + 70 + 3 = 79 bytes ("$Lock ", the lock, " B|"), followed by the 3-byte
// chat line "hi|".
const std::string longLock(70, 'L');

// Each expected length counts every byte through the closing pipe, e.g. "$Hello x|" is 9. An empty
// record list means the input must stay whole in rest. Unknown or malformed names, a $SR with too
// short a hub text, and an $ADCSND that is not a TTH all come back as CommandBase. A start or
// count that is not a plain decimal within 64 bits reads as INT64_MIN.
std::vector<Case> cases() {
    return {
        // Framing
        {"keep-alive", "|", {"pipe/1"}},
        {"keep-alive then a command", "|$Hello x|", {"pipe/1", "Hello/9{nick=x}"}},
        {"two commands", "$Hello x|$Quit y|", {"Hello/9{nick=x}", "Quit/8{nick=y}"}},
        {"name not framed yet", "$Hel", {}},
        {"name without field", "$Hello", {}},
        {"field without pipe", "$Hello x", {}},
        {"unknown name", "$Foo bar|", {"CommandBase/9"}},
        {"unknown name, no pipe", "$Foo bar", {}},
        {"unknown name framed by pipe", "$Foo|$Hello x|", {"CommandBase/5", "Hello/9{nick=x}"}},
        {"empty name before blank", "$ x|$Hello y|", {"CommandBase/4", "Hello/9{nick=y}"}},
        {"empty name before pipe", "$|$|", {"CommandBase/2", "CommandBase/2"}},
        {"empty name, no pipe yet", "$ abc", {}},
        {"name with zero byte", bytes("$Hello\0x y|", 11), {"CommandBase/11"}},
        {"name longer than any table name", "$ValidateDenideX bob|", {"CommandBase/21"}},
        // Fixed-length commands
        {"MaxedOut", "$MaxedOut|", {"MaxedOut/10"}},
        {"GetPass ignores what follows", "$GetPass|$Hello x|", {"GetPass/9{password=}", "Hello/9{nick=x}"}},
        {"GetNickList", "$GetNickList|", {"GetNickList/13"}},
        // $Supports needs one feature byte before its pipe
        {"Supports without features", "$Supports|", {}},
        {"Supports", "$Supports XmlBZList ADCGet TTHF |", {"Supports/33"}},
        // $Lock
        {"Lock with Pk", "$Lock ABC Pk=xyz|", {"Lock/17{lock=ABC,pk=xyz}"}},
        {"Lock with Ref", "$Lock ABC Ref=1|", {"Lock/16{lock=ABC,pk=undefined}"}},
        {"Lock without blank", "$Lock ABC|", {}},
        {"Lock with short tail", "$Lock A BC|", {"Lock/11{lock=A,pk=undefined}"}},
        {"Lock tail too short", "$Lock A B|", {}},
        {"long Lock completed by a byte after its pipe", "$Lock " + longLock + " B|hi|",
         {"Lock/79{lock=" + longLock + ",pk=undefined}", "chat/3{nick=,commandWord=}"}},
        {"Lock real", "$Lock EXTENDEDPROTOCOL_verlihub Pk=version0.9.8e-r2|",
         {"Lock/52{lock=EXTENDEDPROTOCOL_verlihub,pk=version0.9.8e-r2}"}},
        // One-field commands
        {"Key keeps escapes", "$Key /%DCN124%/a/%DCN000%/|", {"Key/27{key=/%DCN124%/a/%DCN000%/}"}},
        {"Key with high bytes", "$Key \xd5\xd1\x11|", {"Key/9{key=\\xd5\\xd1\\x11}"}},
        {"PK", "$PK abc|", {"PK/8{pk=abc}"}},
        {"ValidateNick", "$ValidateNick bob|", {"ValidateNick/18{nick=bob}"}},
        {"Quit", "$Quit bob|", {"Quit/10{nick=bob}"}},
        {"QuitVirtual", "$QuitVirtual bob|", {"QuitVirtual/17{nick=bob}"}},
        {"GetINFO keeps both nicks", "$GetINFO bob me|", {"GetINFO/16{nick=bob me}"}},
        {"Kick", "$Kick bob|", {"Kick/10{nick=bob}"}},
        {"CheckUser", "$CheckUser bob|", {"CheckUser/15{nick=bob}"}},
        {"MyNick", "$MyNick bob|", {"MyNick/12{nick=bob}"}},
        {"ValidateDenide", "$ValidateDenide bob|", {"ValidateDenide/20{nick=bob}"}},
        {"nick command at its start offset only", "$Hello |", {"Hello/8{nick=}"}},
        {"MyPass", "$MyPass se cret|", {"MyPass/16{password=se cret}"}},
        {"Version", "$Version 1.0|", {"Version/13{versionText=1.0}"}},
        {"HubName", "$HubName My Hub|", {"HubName/16{hubName=My Hub}"}},
        {"Error", "$Error File Not Available|", {"Error/26{message=File Not Available}"}},
        {"FileLength beyond 4 GiB", "$FileLength 5000000000|", {"FileLength/23{fileLength=5000000000}"}},
        // $UserIP
        {"UserIP", "$UserIP bob 10.0.0.1|", {"UserIP/21{nick=bob,ipText=10.0.0.1,ip=167772161}"}},
        {"UserIP list", "$UserIP a 1.2.3.4$$b 5.6.7.8$$|",
         {"UserIP/31{nick=a,ipText=1.2.3.4$$b 5.6.7.8$$,ip=-1}"}},
        // $MyINFO
        {"MyINFO active", "$MyINFO $ALL bob desc<x V:1,M:A,H:1/0/0,S:3>$ $100\x01$$500$|",
         {"MyINFO/58{nick=bob,description=desc<x V:1,M:A,H:1/0/0,S:3>,connection=100\\x01,shareSize=500,"
          "passive=0,type=0}"}},
        {"MyINFO passive", "$MyINFO $ALL bob desc<x V:1,M:P,H:1/0/0,S:3>$ $100\x01$$500$|",
         {"MyINFO/58{nick=bob,description=desc<x V:1,M:P,H:1/0/0,S:3>,connection=100\\x01,shareSize=500,"
          "passive=1,type=0}"}},
        {"MiINFO", "$MiINFO $ALL bob desc<x V:1,M:A,H:1/0/0,S:3>$ $100\x01$$500$|",
         {"MyINFO/58{nick=bob,description=desc<x V:1,M:A,H:1/0/0,S:3>,connection=100\\x01,shareSize=500,"
          "passive=0,type=1}"}},
        {"MyINFO with e-mail", "$MyINFO $ALL bob <x V:1,M:A>$ $DSL\x01$a@b.c$123456789012$|",
         {"MyINFO/56{nick=bob,description=<x V:1,M:A>,connection=DSL\\x01,shareSize=123456789012,"
          "passive=0,type=0}"}},
        {"MyINFO long description", "$MyINFO $ALL bob " + longDescription + "$ $1$$7$|",
         {"MyINFO/" + std::to_string(26 + longDescription.size()) + "{nick=bob,description=" + longDescription +
          ",connection=1,shareSize=7,passive=1,type=0}"}},
        // $OpList
        {"OpList", "$OpList a$$b$$|", {"OpList/15{operators=a;b;}"}},
        {"OpList without trailing $$", "$OpList a$$b|", {"OpList/13{operators=a;b;}"}},
        {"OpList empty", "$OpList |", {"OpList/9{operators=}"}},
        {"OpList without pipe", "$OpList a$$b", {}},
        // Connection requests
        {"ConnectToMe", "$ConnectToMe me 10.0.0.2:412|", {"ConnectToMe/29{nick=me,peer=10.0.0.2:412}"}},
        {"ConnectToMe to a host name", "$ConnectToMe me host.example:412|",
         {"ConnectToMe/33{nick=me,peer=-1:412}"}},
        {"ConnectToMe port out of range", "$ConnectToMe me 10.0.0.2:70000|",
         {"ConnectToMe/31{nick=me,peer=10.0.0.2:65535}"}},
        {"RevConnectToMe", "$RevConnectToMe bob me|", {"RevConnectToMe/23{nick=bob,targetNick=me}"}},
        // Chat lines
        {"chat", "<bob> hello|", {"chat/12{nick=bob,commandWord=}"}},
        {"chat command word", "<bob> +me waves|", {"chat/16{nick=bob,commandWord=me}"}},
        {"chat bang word at end", "<bob> !help|", {"chat/12{nick=bob,commandWord=help}"}},
        {"chat without nick", "hi there|", {"chat/9{nick=,commandWord=}"}},
        {"chat one byte", "a|$Hello x|", {"chat/2{nick=,commandWord=}", "Hello/9{nick=x}"}},
        {"chat empty message", "<bob>|$Hello x|", {"chat/6{nick=bob,commandWord=}", "Hello/9{nick=x}"}},
        {"chat unclosed nick", "<bob hi|", {"chat/8{nick=,commandWord=}"}},
        {"chat without pipe", "<bob> hello", {}},
        // $Search
        {"Search passive TTH", "$Search Hub:bob F?T?0?9?TTH:ABC|",
         {"Search/32{searcher=-1:0,nick=bob,pattern=TTH:ABC,passive=1,fileType=9}"}},
        {"Search active", "$Search 10.0.0.1:412 T?T?1000?1?foo$bar|",
         {"Search/40{searcher=10.0.0.1:412,nick=,pattern=foo$bar,passive=0,fileType=1}"}},
        {"Search without pattern yet", "$Search Hub:bob F?T?0?9", {}},
        // $To:
        {"To", "$To: me From: bob $<bob> hi there|", {"To:/34{toNick=me,fromNick=bob,nick=bob,text=hi there}"}},
        // $SR
        {"SR file", "$SR bob dir\\file.avi\x05" "4096 2/5\x05TTH:ABC (10.0.0.1:411)|",
         {"SR/53{type=1,slots=5,freeSlots=2,fileSize=4096,tthText=ABC,answerNick=bob,searchingNick=,"
          "resultName=dir\\x5cfile.avi}"}},
        {"SR file to passive searcher", "$SR bob dir\\file.avi\x05" "4096 2/5\x05TTH:ABC (10.0.0.1:411)\x05" "alice|",
         {"SR/59{type=1,slots=5,freeSlots=2,fileSize=4096,tthText=ABC,answerNick=bob,searchingNick=alice,"
          "resultName=dir\\x5cfile.avi}"}},
        {"SR folder", "$SR bob my dir 2/5\x05Hub (10.0.0.1:411)|",
         {"SR/38{type=0,slots=5,freeSlots=2,fileSize=0,tthText=,answerNick=bob,searchingNick=,resultName=my dir}"}},
        {"SR file with short hub text", "$SR bob f\x05" "1 2/5\x05TTH (h)|", {"CommandBase/24"}},
        {"SR large file", "$SR bob f\x05" "5000000000 12/30\x05TTH:X (h)|",
         {"SR/37{type=1,slots=30,freeSlots=12,fileSize=5000000000,tthText=X,answerNick=bob,searchingNick=,"
          "resultName=f}"}},
        {"SR without name", "$SR bob ", {}},
        // $Direction
        {"Direction upload", "$Direction Upload 123|", {"Direction/22{download=0,number=123}"}},
        {"Direction download", "$Direction Download 7|", {"Direction/22{download=1,number=7}"}},
        {"Direction other word", "$Direction upload 7|", {"Direction/20{download=1,number=7}"}},
        // $ADCSND / $ADCGET
        {"ADCSND", "$ADCSND file TTH/ABC 0 65536|", {"ADCSND/29{tthText=ABC,start=0,bytes=65536}"}},
        {"ADCSND beyond 2 GiB", "$ADCSND file TTH/ABC 3000000000 4000000000 ZL1|",
         {"ADCSND/47{tthText=ABC,start=3000000000,bytes=4000000000}"}},
        {"ADCSND of a file list", "$ADCSND file files.xml.bz2 0 100|", {"CommandBase/33"}},
        {"ADCSND of another kind", "$ADCSND list / 0 100|", {"CommandBase/21"}},
        {"ADCSND too short", "$ADCSND file|", {}},
        {"ADCGET", "$ADCGET file TTH/ABC 1048576 65536 ZL1|",
         {"ADCGET/39{type=0,identifier=TTH/ABC,start=1048576,bytes=65536}"}},
        {"ADCGET file list", "$ADCGET file files.xml.bz2 0 -1|",
         {"ADCGET/32{type=0,identifier=files.xml.bz2,start=0,bytes=-1}"}},
        {"ADCGET other kind", "$ADCGET list / 0 -1|", {"ADCGET/20{type=1,identifier=,start=0,bytes=0}"}},
        // A start or byte count that is no number, or beyond 64 bits, is
        // marked, not read as 0.
        {"ADCGET start beyond 64 bits", "$ADCGET file TTH/ABC 99999999999999999999 1|",
         {"ADCGET/44{type=0,identifier=TTH/ABC,start=-9223372036854775808,bytes=1}"}},
        {"ADCGET count not a number", "$ADCGET file TTH/ABC 0 1x|",
         {"ADCGET/26{type=0,identifier=TTH/ABC,start=0,bytes=-9223372036854775808}"}},
        {"ADCSND start with a plus", "$ADCSND file TTH/ABC +5 1|",
         {"ADCSND/26{tthText=ABC,start=-9223372036854775808,bytes=1}"}},
        {"ADCSND count beyond 64 bits", "$ADCSND file TTH/ABC 0 99999999999999999999|",
         {"ADCSND/44{tthText=ABC,start=0,bytes=-9223372036854775808}"}},
        // $ForceMove
        {"ForceMove", "$ForceMove hub.example:4111|", {"ForceMove/28{host=hub.example,port=4111}"}},
        {"ForceMove host only", "$ForceMove hub.example|", {"ForceMove/23{host=hub.example,port=411}"}},
        // Port-check data has a fixed size and takes the whole buffer
        {"PC too short", "$PC abc|", {}},
    };
}

// Each case parsed as one buffer must give exactly its listed records, in order.
TEST(DCParserTest, EveryCaseParsesToItsRecords) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const Parsed parsed = parseAtOnce(c.input);
        EXPECT_EQ(parsed.records, c.records);
    }
}

TEST(DCParserTest, RecordsDoNotDependOnHowTheBytesArrive) {
    // A fixed seed keeps the random splits the same on every run.
    std::mt19937 random(20240611);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const Parsed atOnce = parseAtOnce(c.input);
        // Byte-by-byte feeding must also leave the same unfinished bytes. The random splits are
        // compared on records only.
        const Parsed oneByOne = parseInChunks(c.input, byteByByte(c.input.size()));
        EXPECT_EQ(oneByOne.records, atOnce.records);
        EXPECT_EQ(oneByOne.rest, atOnce.rest);
        for (int i = 0; i < 20; ++i) {
            const Parsed split = parseInChunks(c.input, randomSplit(c.input.size(), random));
            EXPECT_EQ(split.records, atOnce.records);
        }
    }
}

TEST(DCParserTest, AllCasesInOneStreamGiveTheSameRecords) {
    // Whole cases only, so that no unfinished command swallows the next.
    std::string stream;
    std::vector<std::string> expected;
    for (const Case& c : cases()) {
        const Parsed parsed = parseAtOnce(c.input);
        // A case counts as whole only when parsing it at once consumes every byte and yields at
        // least one record.
        if (!parsed.rest.empty() || c.records.empty())
            continue;
        stream += c.input;
        expected.insert(expected.end(), c.records.begin(), c.records.end());
    }
    std::mt19937 random(7);
    // The joined stream must give the joined records under every feeding pattern, so no command's
    // parse may depend on where the previous one ended.
    EXPECT_EQ(parseAtOnce(stream).records, expected);
    EXPECT_EQ(parseInChunks(stream, randomSplit(stream.size(), random)).records, expected);
    EXPECT_EQ(parseInChunks(stream, byteByByte(stream.size())).records, expected);
}

TEST(DCParserTest, PortCheckDataTakesTheWholeBuffer) {
    // "$PC " plus 36 data bytes is 40 bytes; with the pipe the text is 41.
    const std::string data(36, 'Z');
    DCParser parser;
    const std::string withPipe = "$PC " + data + "|";
    Record* record = parser.ParseNext(withPipe.data(), withPipe.size());
    EXPECT_EQ(describe(*record), "PC/41{checkData=" + data + "}");
    IParser::Free(record);

    // Every prefix shorter than 40 bytes must be reported unfinished.
    for (size_t length = 1; length < 40; ++length)
        EXPECT_TRUE(throwsNotWhole(parser, withPipe.substr(0, length))) << length;
    // At exactly 40 bytes the command is already whole and gives a 40-byte record without the
    // pipe, so the pipe is not what ends port-check data.
    record = parser.ParseNext(withPipe.data(), 40);
    EXPECT_EQ(describe(*record), "PC/40{checkData=" + data + "}");
    IParser::Free(record);
}

TEST(DCParserTest, MalformedCommandWaitsForItsSeparatorAcrossPipes) {
    // A field search runs on past "|": the $MyINFO lacking its last "$" is
    // completed by, and takes in, the command after it.
    const std::string broken = "$MyINFO $ALL bob d$ $1$$7|";
    // Alone it stays unfinished, because the pipe does not end the field search.
    EXPECT_TRUE(parseAtOnce(broken).records.empty());
    const Parsed parsed = parseAtOnce(broken + "$Hello x|");
    ASSERT_EQ(parsed.records.size(), 1u);
    // 35 = 26 + 9, so the single record spans the whole stream, "$Hello x|" included, and no Hello
    // record follows.
    EXPECT_EQ(parsed.records[0], "MyINFO/35{nick=bob,description=d,connection=1,shareSize=7,passive=1,type=0}");
}

TEST(DCParserTest, PreCheckSkipsOnlyBytesThatCannotCompleteACommand) {
    DCParser parser;
    // head is 25 bytes of $To: prefix plus 100 message bytes, 125 in all, with no pipe.
    const std::string head = "$To: me From: bob $<bob> " + std::string(100, 'x');
    // The head must first be reported unfinished, matching how parseInChunks sets knownIncomplete
    // before the pre-check is used.
    EXPECT_TRUE(throwsNotWhole(parser, head));
    const std::string more = head + std::string(50, 'y');
    // 50 more bytes without a pipe cannot finish the $To:, so the pre-check says false given the
    // 125 known-incomplete bytes; one pipe makes it true.
    EXPECT_FALSE(parser.MayHoldWholeCommand(more.data(), more.size(), head.size()));
    const std::string done = more + "|";
    EXPECT_TRUE(parser.MayHoldWholeCommand(done.data(), done.size(), head.size()));
    // Short buffers are always parsed: fixed offsets lie there.
    EXPECT_TRUE(parser.MayHoldWholeCommand("$PC aaaa", 8, 5));
}

} // namespace
