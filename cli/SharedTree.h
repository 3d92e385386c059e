// What `serve` shares: its operands, with every folder among them expanded
// into the regular files below it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "QBXLimits.h"
#include "QBXMessage.h"

// The most a client takes in one message by default; the file list must fit.
inline constexpr uint64_t kClientMessageBound = qbx::kClientMaxMessageBytes;
// Added per value to its wire size, for what the client's reader spends on
// holding a value beyond its bytes: the value itself, and while the list
// grows, its old storage beside the new.
inline constexpr uint64_t kValueAllowance = 2 * sizeof(CQBXMessageData);

// Appends the absolute paths that `operands` share to `paths`, in operand
// order, a folder's files sorted by path byte by byte. Links below a folder
// are not followed and nothing but regular files is listed; each skipped
// entry gets one line on `notes`. False (with the reason on `notes`) when an
// operand names nothing, or something that is neither a file nor a folder.
bool CollectSharedPaths(const std::vector<std::string>& operands, std::vector<std::string>& paths,
                        FILE* notes);

// The file list message's size as a client counts it: its bytes on the wire
// plus kValueAllowance for each value.
uint64_t FileListCost(const std::vector<std::string>& paths);
