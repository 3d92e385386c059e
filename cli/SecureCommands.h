// The secure side of qbxshare: the port for paired clients, secure
// connections of list and get, pairing, and the list of paired peers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Options.h"

class CQBXClient;

// qbxshare's identity and pins are its own, apart from the windows'.
inline constexpr const char* kProgramName = "qbxshare";

// The secure port of a server whose plain port is `plainPort`, unless one was given.
uint32_t SecurePortFor(const Options& options, uint32_t plainPort);

// list and get: true when `host` (as given) is to be reached securely, by
// --secure or because it is paired (a paired server is never reached in
// the clear by itself).
bool WantsSecure(const Options& options, const std::string& host);
// Makes `client`'s connection secure, checked against the pin of
// `serverName`; what refused it is in `failure` afterwards. False with a
// line on standard error when this program's identity cannot be used.
// With a `pairingCode` (digits only) the client pairs first, and says so.
bool MakeClientSecure(CQBXClient& client, const std::string& serverName,
                      std::shared_ptr<std::string> failure, const std::string& pairingCode = {});
// pair: the code from --code or typed at the prompt, digits only; false with
// a line on standard error when it is no code, and without one when
// `interruptFd` turned readable (a signal) while the prompt waited.
bool ReadPairingCode(const Options& options, int interruptFd, std::string& code);

int Pairs(const Options& options);
