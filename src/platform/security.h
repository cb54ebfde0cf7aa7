// The Windows file-security model the agent reasons in: owner SID, a DACL of
// allow entries and its protection against inheritance. On POSIX the model is
// derived from and applied to owner, group and mode bits (see ARCHITECTURE.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace korvane::platform {

// Well-known SIDs.
inline constexpr std::string_view kSidSystem = "S-1-5-18";
inline constexpr std::string_view kSidAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kSidUsers = "S-1-5-32-545";
inline constexpr std::string_view kSidEveryone = "S-1-1-0";
inline constexpr std::string_view kSidAuthenticatedUsers = "S-1-5-11";

// Access masks as Windows spells them in SDDL (FA, FR, FW, FX).
inline constexpr uint32_t kFileAll = 0x1F01FF;
inline constexpr uint32_t kFileRead = 0x120089;
inline constexpr uint32_t kFileWrite = 0x120116;
inline constexpr uint32_t kFileExecute = 0x1200A0;

// Inheritance flags of an entry.
inline constexpr uint8_t kObjectInherit = 0x1;     // OI
inline constexpr uint8_t kContainerInherit = 0x2;  // CI

struct Ace {
  std::string sid;
  uint32_t mask = 0;
  uint8_t flags = 0;
  bool operator==(const Ace&) const = default;
};

struct Dacl {
  std::vector<Ace> aces;
  bool isProtected = false;  // "P" in SDDL: no inheritance from the parent
  bool operator==(const Dacl&) const = default;
};

struct SecurityInfo {
  std::string ownerSid;
  std::optional<Dacl> dacl;  // absent: a descriptor without a DACL
  std::string groupSid;      // the primary group; empty when none is known
};

// The POSIX stand-in maps accounts to SIDs the way Samba does.
std::string sidForUid(uint32_t uid);
std::string sidForGid(uint32_t gid);
std::optional<uint32_t> uidForSid(std::string_view sid);
std::optional<uint32_t> gidForSid(std::string_view sid);

// Whether a text is a well-formed string SID ("S-1-..."), as
// ConvertStringSidToSidW would accept it.
bool isValidSid(std::string_view sid);

// Parses the DACL part of a security-descriptor text such as
// "D:P(A;OICI;FA;;;SY)(A;OICI;FR;;;S-1-5-21-...)". Accepts the aliases SY,
// BA, BU, WD, AU and string SIDs; allow entries only.
Result<Dacl> parseSddlDacl(std::string_view sddl);
// The same text form, with well-known SIDs written as their aliases.
std::string formatSddlDacl(const Dacl& dacl);

}  // namespace korvane::platform
