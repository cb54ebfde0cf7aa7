// The certificate list at the console: the set-up flow, the source
// dialogues, the manager (record table and one-line menu), the console add
// and delete, the addition both front ends call (through
// agent::certListOps()), the two record tables and the configuration
// display. Every answer is read through the process's one line reader.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::certlist {

// Ends the process (the manager's "0" and end of input, the guard).
extern platform::Hook<void(int status)> endProcessFunc;

// The server address SetMirvoConfig offers unless "third.mirvo"
// "default_api_url" names another.
inline constexpr const char* kDefaultMirvoApiUrl = "https://dunmora.example";

// The source dialogues; false when input ended, which ends the dialogue.
bool SetMirvoConfig();
bool SetWestConfig();
bool modifyKey();
Status modifyRestartCmd();
Status modifyExpirationDay();
Status getConfigInfo();

void InitConfigFlow();
Status ShowCertificates();
Status AddCertificate();
Status DeleteCertificate();
Status AddCertificateForGui(const std::string& domain, const std::string& certPath,
                            const std::string& keyPath);

// The full table of the manager, and the short table of the console menu.
void getCertificates();
Status PrintCertTable();

// "2006-01-02" and "2006-01-02 15:04:05" in local time.
std::string localDate(int64_t unixSeconds);
std::string localDateTime(int64_t unixSeconds);
// Days left as the full table shows them: hours / 24, no decimals, halves to even.
std::string daysLeftText(int64_t expireUnix, int64_t nowUnix);

// A key whose value is a secret wherever it is shown.
bool isSecretKey(const std::string& key);

}  // namespace korvane::certlist
