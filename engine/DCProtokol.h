#pragma once

#include <cstdint>
#include <string>

#include "clients/hub/HubClient.h"

class TTHValue;

// The texts of the NMDC commands the engine sends. Each builder returns the
// whole command, ending with "|", for the caller to write in one go. Texts
// are bytes: nothing here converts a code page. No state; any thread.
namespace DCProtokol {

// The close reason for a $Lock whose lock has no key (see Key).
extern const char* const INVALID_LOCK;

std::string Lock();
std::string MyNick(const std::string& nick);
std::string ValidateNick(const std::string& nick);
// "$Key <key>|", or an empty text when the lock is too short to have a key;
// the caller then closes the connection with INVALID_LOCK.
std::string Key(const std::string& lock);
std::string Error(const std::string& message);
std::string ErrorFileNotAvailable();
std::string MaxedOut();
std::string ADCGET(const TTHValue& tth, int64_t start, int64_t bytes);
std::string ADCSND(const TTHValue& tth, int64_t start, int64_t bytes);
// Only the active mode is announced as active; an undetermined one goes
// out as passive.
std::string MyINFO(const std::string& nick, const std::string& description, const std::string& clientName,
                   const std::string& version, HubClient::ConnectionMode mode, uint32_t slots, uint64_t shareSize);

// The NMDC lock-to-key answer to a $Lock's lock (taken up to its first zero
// byte). False, with `key` empty, for a lock shorter than two bytes.
bool lock2key(const std::string& lock, std::string& key);

} // namespace DCProtokol
