#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

// The parser a connection runs over its buffered input. The base class is
// itself the raw-data parser: it hands every buffered byte on as one record.
//
// A parser keeps nothing between calls: each ParseNext starts again at the
// first byte the connection has not consumed. It runs on the loop thread of
// the connection that owns it and takes no locks.
class IParser {
public:
    // Root of every command record. `data` points into the caller's input
    // buffer and stays valid only until the caller drains those bytes, which
    // it does after the handler has run and just before Free.
    class ParsedCommandBase {
    public:
        ParsedCommandBase();
        virtual ~ParsedCommandBase();

        ParsedCommandBase(const ParsedCommandBase&) = delete;
        ParsedCommandBase& operator=(const ParsedCommandBase&) = delete;

        const std::string& Name() const { return name; }

        const char* data = nullptr;
        // Bytes this command consumed from the input (NMDC: through its "|").
        uint64_t length = 0;

    protected:
        // Record classes set their command name in their constructors; it is
        // the key the connection dispatches on.
        explicit ParsedCommandBase(const std::string& aName);

        std::string name;
    };

    // The only thing a parser reports: the buffered bytes do not hold a whole
    // command yet. The connection keeps the bytes and parses again when more
    // arrive.
    class Exception : public std::exception {
    public:
        explicit Exception(const std::string& aMessage = NOT_WHOLE_COMMAND);
        const char* what() const noexcept override;

    private:
        std::string message;
    };

    static const char* const NOT_WHOLE_COMMAND; // "Not whole command"

    explicit IParser(const std::string& aName);
    virtual ~IParser();

    IParser(const IParser&) = delete;
    IParser& operator=(const IParser&) = delete;

    // Returns a new record (owned by the caller, released with Free) for the
    // first whole command in data[0, length); length is at least 1. Throws
    // IParser::Exception when the bytes do not hold a whole command.
    virtual ParsedCommandBase* ParseNext(const char* data, size_t length);

    // A cheap pre-check the connection makes before ParseNext, so that a
    // command arriving in many small reads is not re-parsed from its start
    // on every read. The caller guarantees that data[0, knownIncomplete) was
    // already handed to ParseNext of this same parser and did not hold a
    // whole command; a parser that frames its commands (for example by a
    // terminator) may look at the new bytes only and answer false when they
    // cannot complete a command. Answering true is always correct.
    virtual bool MayHoldWholeCommand(const char* data, size_t length, size_t knownIncomplete) const;

    // Deletes the record through its virtual destructor; null is ignored.
    static void Free(ParsedCommandBase* command);

private:
    std::string name; // kept for debugging only
};
