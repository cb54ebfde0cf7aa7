// The on-disk queue of task outcomes: every outcome is stored before it is
// sent, so it survives a failed send, a crash or a restart, and a task that
// the server hands out again is answered from its receipt.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "activation/records.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::agent {

using ReportDeployResultFn = Status(const activation::Credentials& creds,
                                    const activation::DeployResultRequest& result);

// Every send of an outcome goes through here.
extern platform::Hook<ReportDeployResultFn> reportDeployResultFunc;

// "config/deploy-results/<sha256 of address without trailing '/', NUL, key id>".
std::string deployOutboxDir(const std::string& apiURL, const std::string& keyId);
std::string deployReceiptPath(const std::string& apiURL, const std::string& keyId,
                              int64_t taskId);

Status saveDeployReceipt(const std::string& apiURL, const std::string& keyId,
                         const activation::DeployResultRequest& result);
// Found only when the file reads, decodes and names the same task.
std::optional<activation::DeployResultRequest> readDeployReceipt(const std::string& apiURL,
                                                                 const std::string& keyId,
                                                                 int64_t taskId);

// Stores, then sends up to three times; what is not delivered waits for the
// flush. While a send of the receipt is open in this process (a flush's),
// no second one starts: that one's answer settles it.
void reportOutcome(const activation::Credentials& creds,
                   const activation::DeployResultRequest& result);

// Which flush round last sent each receipt, in memory only: the receipt
// files stay exactly as they are.
class FlushHistory {
 public:
  // The receipt names of a directory in sending order: never sent first,
  // then the one sent longest ago; ties in file-name order.
  std::vector<std::string> startRound(const std::string& dir, std::vector<std::string> names);
  void sent(const std::string& dir, const std::string& name);

 private:
  struct Dir {
    uint64_t round = 0;
    std::map<std::string, uint64_t> lastSent;
  };
  std::mutex mu_;
  std::map<std::string, Dir> dirs_;
};

// Sends at most kFlushLimit stored receipts, passing over those whose send
// is open. Receipts not sent yet, or sent longest ago, go first, so receipts
// the server keeps refusing cannot hold back the others. The first form keeps the process's own history.
inline constexpr int kFlushLimit = 10;
void flushDeployReceipts(const activation::Credentials& creds);
void flushDeployReceipts(const activation::Credentials& creds, FlushHistory& history);

}  // namespace korvane::agent
