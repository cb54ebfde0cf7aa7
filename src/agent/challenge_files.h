// HTTP-01 token files: every heartbeat reply's challenges become files named
// by their token, holding their key authorization, in the challenge
// directory of the site that serves them; files no longer wanted go, and the
// next heartbeat reports which tokens are in place. The files are the only
// state. Failures are logged, never returned.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "activation/records.h"
#include "platform/error.h"

namespace korvane::agent {

// token -> key authorization
using ChallengeTokens = std::map<std::string, std::string>;
// challenge folder -> its wanted tokens
using FolderChallenges = std::map<std::string, ChallengeTokens>;

// Token: 1-128 ASCII letters, digits, "_" or "-". Key authorization: at most
// 512 bytes of letters, digits, "_", "." or "-", the token, "." and at least
// one more character. Binding id: 1-128 letters, digits, "_", ".", ":" or "-".
bool validChallenge(std::string_view token, std::string_view keyAuthorization,
                    std::string_view bindingId);
bool tokenShaped(std::string_view name);
bool validBindingId(std::string_view id);

// Creates dir and its missing ancestors, then sets mode 0755 on dir and on
// its next `levels` parents. A level that is a link or no directory fails:
// its target is never changed.
Status makeWorldReadableDirs(const std::string& dir, int levels);

// Writes the wanted token files and removes the others, under the challenge
// lock.
void SyncChallenges(const std::vector<activation::Challenge>& challenges);
// The token files in place, sorted and each once, under the challenge lock;
// empty when the nginx registry cannot be read.
std::vector<std::string> PublishedChallenges();

}  // namespace korvane::agent
