/*
 * Base parser defaults: ParseNext wraps every given byte into one generic "CommandBase" record,
 * MayHoldWholeCommand always lets a parse go ahead, and Free deletes through the virtual
 * destructor.
 */
#include "IParser.h"

const char* const IParser::NOT_WHOLE_COMMAND = "Not whole command";

IParser::ParsedCommandBase::ParsedCommandBase() : name("CommandBase") {}

IParser::ParsedCommandBase::ParsedCommandBase(const std::string& aName) : name(aName) {}

IParser::ParsedCommandBase::~ParsedCommandBase() = default;

IParser::Exception::Exception(const std::string& aMessage) : message(aMessage) {}

const char* IParser::Exception::what() const noexcept {
    return message.c_str();
}

IParser::IParser(const std::string& aName) : name(aName) {}

IParser::~IParser() = default;

// Never throws, because the record consumes all of data[0, length).
IParser::ParsedCommandBase* IParser::ParseNext(const char* data, size_t length) {
    auto* command = new ParsedCommandBase();
    command->data = data;
    command->length = length;
    return command;
}

bool IParser::MayHoldWholeCommand(const char*, size_t, size_t) const {
    return true;
}

void IParser::Free(ParsedCommandBase* command) {
    delete command;
}
