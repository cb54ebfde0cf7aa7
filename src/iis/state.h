// "config/iis-state.json": the last inventory that was read, when the last
// refresh ran and how it failed, the HTTP-01 preparations in force, the
// token files the agent wrote into IIS folders, and the bindings it made.
// Only readIISState and updateIISState reach the file, both under the IIS
// state lock, the innermost lock of the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "iis/inventory.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::iis {

inline constexpr size_t kMaxStateBytes = 64 << 20;
inline constexpr const char* kScanErrorPrefix = "IIS 扫描失败：";

struct iisPrepared {
  std::string BlockID, Site, Host, Dir;
  platform::TimePoint At{};
};

struct iisOwnedBinding {
  std::string Site, Host, IP;
  int64_t Port = 0;
  std::string Thumbprint, Store;
  bool ImportedCert = false;
  platform::TimePoint CreatedAt{};
};

struct iisState {
  iisInventory Inventory;
  platform::TimePoint ScannedAt{};
  std::string ScanError;
  std::map<std::string, iisPrepared> Prepared;
  std::map<std::string, std::vector<std::string>> Tokens;  // folder -> token names
  std::map<std::string, iisOwnedBinding> Owned;
};

std::string iisStatePath();
std::mutex& iisStateLock();

nlohmann::ordered_json toJson(const iisState& s);
Result<iisState> decodeIISState(const nlohmann::ordered_json& j);

// A missing file is an empty state.
Result<iisState> readIISState();
// Read, change, write the whole record, under the lock. Nothing is written
// when the read fails (a damaged file stays as it is) or the change fails.
Status updateIISState(const std::function<Status(iisState&)>& change);

}  // namespace korvane::iis
