/*
 * Maps numeric user and group ids to SID strings and back, and converts a DACL to and from its
 * SDDL text. Parsing cuts the text into parenthesised entries, then fields, and the field helpers
 * return nothing for text they do not know, which becomes an error for the whole list. Formatting
 * reads the same alias and rights tables in the other direction, so a changed row affects both.
 */
#include "platform/security.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace korvane::platform {
namespace {

// Users and groups have separate prefixes, so uid 1000 and gid 1000 never share a SID.
constexpr std::string_view kUserPrefix = "S-1-22-1-";
constexpr std::string_view kGroupPrefix = "S-1-22-2-";

struct Alias {
  std::string_view name;
  std::string_view sid;
};
constexpr std::array<Alias, 5> kAliases{{
    {"SY", kSidSystem},
    {"BA", kSidAdministrators},
    {"BU", kSidUsers},
    {"WD", kSidEveryone},
    {"AU", kSidAuthenticatedUsers},
}};

struct Right {
  std::string_view name;
  uint32_t mask;
};
constexpr std::array<Right, 4> kRights{{
    {"FA", kFileAll},
    {"FR", kFileRead},
    {"FW", kFileWrite},
    {"FX", kFileExecute},
}};

// Succeeds only when the entire text is a number that fits T. On failure out may still have
// changed: "12x" stores 12 and returns false. A "0x" prefix is not understood here, so callers
// strip it first.
template <class T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "S-1-22-1-1000" with the user prefix gives 1000; a further "-5" or a value above 32 bits gives
// nothing.
std::optional<uint32_t> idAfter(std::string_view sid, std::string_view prefix) {
  if (!sid.starts_with(prefix)) return std::nullopt;
  uint32_t id = 0;
  if (!parseNumber(sid.substr(prefix.size()), id)) return std::nullopt;
  return id;
}

// Aliases match in upper case only. A full SID is returned as written, without being normalised.
std::optional<std::string> sidFromText(std::string_view text) {
  for (const auto& a : kAliases)
    if (text == a.name) return std::string(a.sid);
  if (isValidSid(text)) return std::string(text);
  return std::nullopt;
}

// Takes either hexadecimal after "0x" or two-letter codes. A plain decimal such as "12" is read as
// a code and refused, and so is empty text.
std::optional<uint32_t> maskFromText(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    uint32_t mask = 0;
    if (!parseNumber(text.substr(2), mask, 16)) return std::nullopt;
    return mask;
  }
  // Rights may be concatenated, as in "FRFX".
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  uint32_t mask = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto code = text.substr(i, 2);
    bool known = false;
    for (const auto& r : kRights) {
      if (code == r.name) {
        // Codes combine by OR, so "FRFX" sets the read and execute bits and a repeated code
        // changes nothing.
        mask |= r.mask;
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return mask;
}

// Empty text is valid here and means no inheritance, unlike an empty rights field.
std::optional<uint8_t> flagsFromText(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  uint8_t flags = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto code = text.substr(i, 2);
    if (code == "OI") {
      flags |= kObjectInherit;
    } else if (code == "CI") {
      flags |= kContainerInherit;
    } else {
      return std::nullopt;
    }
  }
  return flags;
}

// Empty fields are kept because position carries the meaning: "A;;FA;;;BA" gives six fields, three
// of them empty. The views point into body and must not outlive it.
std::vector<std::string_view> splitFields(std::string_view body) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t semi = body.find(';', start);
    if (semi == std::string_view::npos) {
      fields.push_back(body.substr(start));
      return fields;
    }
    fields.push_back(body.substr(start, semi - start));
    start = semi + 1;
  }
}

Result<Ace> parseAce(std::string_view body) {
  auto bad = [&](std::string_view why) {
    return fail("invalid ACE \"(" + std::string(body) + ")\": " + std::string(why));
  };
  auto f = splitFields(body);
  // The count must be checked before the fixed indexes below are used.
  if (f.size() != 6) return bad("expected six fields");
  if (f[0] != "A") return bad("only allow entries are supported");
  auto flags = flagsFromText(f[1]);
  if (!flags) return bad("unknown inheritance flags");
  auto mask = maskFromText(f[2]);
  if (!mask) return bad("unknown access rights");
  // In SDDL these two positions hold the object type GUIDs, which Ace has no place for.
  if (!f[3].empty() || !f[4].empty()) return bad("object entries are not supported");
  auto sid = sidFromText(f[5]);
  if (!sid) return bad("invalid SID");
  return Ace{*sid, *mask, *flags};
}

std::string maskText(uint32_t mask) {
  // Only an exact match gets a name. A combination such as read plus execute, if no row equals it,
  // is written in hexadecimal, which maskFromText reads back to the same bits.
  for (const auto& r : kRights)
    if (mask == r.mask) return std::string(r.name);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", mask);
  return buf;
}

std::string sidText(const std::string& sid) {
  for (const auto& a : kAliases)
    if (sid == a.sid) return std::string(a.name);
  return sid;
}

}  // namespace

std::string sidForUid(uint32_t uid) { return std::string(kUserPrefix) + std::to_string(uid); }
std::string sidForGid(uint32_t gid) { return std::string(kGroupPrefix) + std::to_string(gid); }
std::optional<uint32_t> uidForSid(std::string_view sid) { return idAfter(sid, kUserPrefix); }
std::optional<uint32_t> gidForSid(std::string_view sid) { return idAfter(sid, kGroupPrefix); }

// Checks the form only, not whether the account exists. In "S-1-5-32-544" the authority is 5 and
// the sub-authorities are 32 and 544; "S-1-5" with none also passes.
bool isValidSid(std::string_view sid) {
  if (!sid.starts_with("S-1-")) return false;
  auto rest = sid.substr(4);
  size_t dash = rest.find('-');
  auto authority = rest.substr(0, dash);
  uint64_t value = 0;
  if (authority.starts_with("0x") || authority.starts_with("0X")) {
    // Fourteen characters are "0x" and twelve digits, the 48 bits an authority can hold; the
    // decimal branch has the same limit.
    if (authority.size() > 14 || !parseNumber(authority.substr(2), value, 16)) return false;
  } else if (!parseNumber(authority, value) || value >= (uint64_t{1} << 48)) {
    return false;
  }
  int count = 0;
  while (dash != std::string_view::npos) {
    rest = rest.substr(dash + 1);
    dash = rest.find('-');
    uint32_t sub = 0;
    // A trailing or doubled dash leaves an empty piece, which parseNumber refuses. More than 15
    // sub-authorities fail too.
    if (!parseNumber(rest.substr(0, dash), sub) || ++count > 15) return false;
  }
  return true;
}

Result<Dacl> parseSddlDacl(std::string_view sddl) {
  if (!sddl.starts_with("D:")) return fail("security descriptor text has no DACL: " + std::string(sddl));
  auto rest = sddl.substr(2);
  Dacl dacl;
  // "P" is the only control flag accepted; other text before the first entry fails in the loop.
  if (rest.starts_with("P")) {
    dacl.isProtected = true;
    rest.remove_prefix(1);
  }
  // Each pass removes one whole entry, so the loop ends. "D:" alone yields a list without entries.
  while (!rest.empty()) {
    if (rest.front() != '(') return fail("invalid DACL text near \"" + std::string(rest) + "\"");
    size_t close = rest.find(')');
    if (close == std::string_view::npos) return fail("unterminated ACE in DACL text");
    // The body lies between the parentheses: with ')' at index 11 it is the 10 characters from
    // index 1.
    auto ace = parseAce(rest.substr(1, close - 1));
    if (!ace) return std::unexpected(ace.error());
    dacl.aces.push_back(std::move(*ace));
    rest.remove_prefix(close + 1);
  }
  return dacl;
}

// Writes one fixed spelling, so text that was parsed can come back different: "CIOI" becomes
// "OICI", and a full SID that has an alias becomes the alias.
std::string formatSddlDacl(const Dacl& dacl) {
  std::string out = dacl.isProtected ? "D:P" : "D:";
  for (const auto& ace : dacl.aces) {
    out += "(A;";
    if (ace.flags & kObjectInherit) out += "OI";
    if (ace.flags & kContainerInherit) out += "CI";
    out += ";" + maskText(ace.mask) + ";;;" + sidText(ace.sid) + ")";
  }
  return out;
}

}  // namespace korvane::platform
