#include "agent/result_queue.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "activation/client.h"
#include "agent/task_workers.h"
#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/json_depth.h"
#include "util/logger.h"

namespace korvane::agent {

using activation::DeployResultRequest;
using platform::env;
using platform::joinPath;

platform::Hook<ReportDeployResultFn> reportDeployResultFunc{activation::ReportDeployResult};

namespace {

constexpr size_t kMaxReceiptBytes = 1 << 20;
constexpr int kSendAttempts = 3;
constexpr const char* kReceiptSuffix = ".json";

// The receipts whose send is open in this process, by path: while one is,
// no other send of that receipt starts. Never destroyed, since detached task
// workers may still reach it during exit.
class OpenSends {
 public:
  bool claim(const std::string& path) {
    std::lock_guard lock(mu_);
    return open_.insert(path).second;
  }
  void release(const std::string& path) {
    std::lock_guard lock(mu_);
    open_.erase(path);
  }

 private:
  std::mutex mu_;
  std::set<std::string> open_;
};

OpenSends& openSends() {
  static auto* sends = new OpenSends();
  return *sends;
}

// A receipt's send for as long as it lives, when no other was open.
class OpenSend {
 public:
  explicit OpenSend(std::string path)
      : path_(std::move(path)), claimed_(openSends().claim(path_)) {}
  ~OpenSend() {
    if (claimed_) openSends().release(path_);
  }
  OpenSend(const OpenSend&) = delete;
  OpenSend& operator=(const OpenSend&) = delete;
  bool claimed() const { return claimed_; }

 private:
  std::string path_;
  bool claimed_;
};

std::optional<DeployResultRequest> decodeReceipt(const std::string& text) {
  if (!util::checkJsonNesting(text)) return std::nullopt;
  auto json = activation::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  auto result = activation::decodeDeployResultRequest(json);
  if (!result) return std::nullopt;
  return *result;
}

// A receipt the flush may send: a readable, decodable file of a real task.
std::optional<DeployResultRequest> loadFlushableReceipt(const std::string& path) {
  auto info = env().stat(path);
  if (!info || info->type == platform::FileType::Directory) return std::nullopt;
  auto text = env().readFile(path, kMaxReceiptBytes);
  if (!text) return std::nullopt;
  auto result = decodeReceipt(*text);
  if (!result || result->TaskId <= 0) return std::nullopt;
  return result;
}

}  // namespace

std::vector<std::string> FlushHistory::startRound(const std::string& dir,
                                                  std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  Dir& d = dirs_[dir];
  ++d.round;
  std::erase_if(names, [](const std::string& n) { return !n.ends_with(kReceiptSuffix); });
  std::sort(names.begin(), names.end());
  std::erase_if(d.lastSent, [&](const auto& entry) {
    return !std::binary_search(names.begin(), names.end(), entry.first);
  });
  auto lastSent = [&](const std::string& n) {
    auto it = d.lastSent.find(n);
    return it == d.lastSent.end() ? uint64_t{0} : it->second;
  };
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return lastSent(a) < lastSent(b);
  });
  return names;
}

void FlushHistory::sent(const std::string& dir, const std::string& name) {
  std::lock_guard lock(mu_);
  Dir& d = dirs_[dir];
  d.lastSent[name] = d.round;
}

std::string deployOutboxDir(const std::string& apiURL, const std::string& keyId) {
  std::string base = apiURL;
  while (base.ends_with('/')) base.pop_back();
  std::string material = base;
  material.push_back('\0');
  material += keyId;
  return joinPath(joinPath("config", "deploy-results"), util::digestText(material));
}

std::string deployReceiptPath(const std::string& apiURL, const std::string& keyId,
                              int64_t taskId) {
  return joinPath(deployOutboxDir(apiURL, keyId), std::to_string(taskId) + kReceiptSuffix);
}

Status saveDeployReceipt(const std::string& apiURL, const std::string& keyId,
                         const DeployResultRequest& result) {
  if (auto st = env().createDirs(deployOutboxDir(apiURL, keyId), 0700); !st) return st;
  const std::string body = activation::compact(activation::toJson(result));
  return util::replaceAtomic(deployReceiptPath(apiURL, keyId, result.TaskId), body, 0600);
}

std::optional<DeployResultRequest> readDeployReceipt(const std::string& apiURL,
                                                     const std::string& keyId, int64_t taskId) {
  auto text = env().readFile(deployReceiptPath(apiURL, keyId, taskId), kMaxReceiptBytes);
  if (!text) return std::nullopt;
  auto result = decodeReceipt(*text);
  if (!result || result->TaskId != taskId) return std::nullopt;
  return result;
}

void reportOutcome(const activation::Credentials& creds, const DeployResultRequest& result) {
  auto saved = saveDeployReceipt(creds.apiURL, creds.keyId, result);
  if (!saved)
    util::logLine("[deploy] cannot persist receipt for task={}: {}", result.TaskId,
                  saved.error().text());
  // A flush is sending this receipt: its answer settles it, or the receipt
  // stays for the next round.
  OpenSend open(deployReceiptPath(creds.apiURL, creds.keyId, result.TaskId));
  if (!open.claimed()) {
    util::logLine("[deploy] result task={} is being sent already", result.TaskId);
    return;
  }
  // The pool's stop ends a send under way only when the receipt waits for a
  // flush; a result that could not be kept is sent whatever the stop.
  const platform::CancelToken stopToken = saved ? taskStopToken() : platform::CancelToken{};
  platform::ScopedThreadStop stop(stopToken);
  for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
    auto st = reportDeployResultFunc(creds, result);
    if (st) {
      // A flush may have delivered and deleted it already.
      (void)env().removeFile(deployReceiptPath(creds.apiURL, creds.keyId, result.TaskId));
      return;
    }
    util::logLine("[deploy] result task={} attempt={}: {}", result.TaskId, attempt,
                  st.error().text());
    // A stop ends the retries at once: the receipt stays for the next run's
    // flush, so nothing is lost by not waiting.
    if (attempt < kSendAttempts &&
        platform::waitFor(stopToken, std::chrono::seconds(attempt))) {
      util::logLine("[deploy] result task={} kept for a later flush: stopping", result.TaskId);
      return;
    }
  }
}

void flushDeployReceipts(const activation::Credentials& creds) {
  static FlushHistory history;
  flushDeployReceipts(creds, history);
}

void flushDeployReceipts(const activation::Credentials& creds, FlushHistory& history) {
  const std::string dir = deployOutboxDir(creds.apiURL, creds.keyId);
  auto names = env().listDir(dir);
  if (!names) return;
  int sends = 0;
  const platform::CancelToken& stop = platform::threadStop();
  for (const auto& name : history.startRound(dir, std::move(*names))) {
    // Past the stop nothing more is posted; the rest stays queued.
    if (sends == kFlushLimit || stop.cancelled()) break;
    const std::string path = joinPath(dir, name);
    // One whose send is still open waits for its answer.
    OpenSend open(path);
    if (!open.claimed()) continue;
    auto result = loadFlushableReceipt(path);
    if (!result) continue;
    ++sends;
    auto st = reportDeployResultFunc(creds, *result);
    history.sent(dir, name);
    if (!st) {
      util::logLine("[deploy] receipt task={} pending retry: {}", result->TaskId,
                    st.error().text());
      continue;
    }
    (void)env().removeFile(path);
  }
}

}  // namespace korvane::agent
