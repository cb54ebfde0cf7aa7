#include "pfsense/state.h"

#include <fmt/format.h>

#include <ctime>

#include "platform/env.h"
#include "util/files.h"
#include "util/json_depth.h"

namespace korvane::pfsense {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kMaxStateBytes = 32u << 20;

std::mutex& stateLock() {
  static std::mutex m;
  return m;
}
std::mutex& deployStateLock() {
  static std::mutex m;
  return m;
}

// The file's text; nullopt when it does not exist.
Result<std::optional<std::string>> readStateFile(const std::string& path) {
  auto read = platform::env().readRegularNoFollow(path, kMaxStateBytes);
  if (!read && platform::isNotFound(read.error())) return std::nullopt;
  if (!read) return fail(read.error());
  return std::move(read->second);
}

// What one device's record may hold, on the way in and out alike.
void boundDevice(PfSenseDevice& d) {
  d.ScannedAt = cutBytes(d.ScannedAt, 64);
  d.Error = util::truncateMessage(d.Error);
  boundInventory(d.Inv);
}

Json deviceJson(const PfSenseDevice& d) {
  Json j;
  j["scannedAt"] = d.ScannedAt;
  if (!d.Error.empty()) j["error"] = d.Error;
  if (d.InsecureTLS) j["insecureTls"] = true;
  j["inventory"] = toJson(d.Inv);
  return j;
}

Result<PfSenseDevice> deviceFrom(const nlohmann::json& j) {
  if (!j.is_object()) return fail("device is not an object");
  PfSenseDevice d;
  try {
    if (auto it = j.find("scannedAt"); it != j.end() && !it->is_null()) d.ScannedAt = it->get<std::string>();
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) d.Error = it->get<std::string>();
    if (auto it = j.find("insecureTls"); it != j.end() && !it->is_null()) d.InsecureTLS = it->get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("device: ") + e.what());
  }
  if (auto it = j.find("inventory"); it != j.end()) {
    auto inv = inventoryFromJson(*it);
    if (!inv) return fail(inv.error());
    d.Inv = std::move(*inv);
  }
  boundDevice(d);
  return d;
}

Result<Devices> parseState(const std::string& text) {
  if (auto deep = util::checkJsonNesting(text); !deep)
    return failWrap("parse " + pfsenseStatePath(), deep.error());
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("parse " + pfsenseStatePath() + ": invalid JSON");
  Devices out;
  auto devices = j.find("devices");
  if (devices == j.end() || devices->is_null()) return out;
  if (!devices->is_object()) return fail("parse " + pfsenseStatePath() + ": devices is not an object");
  // A record that does not parse is left out alone; the others stand.
  for (const auto& [name, value] : devices->items())
    if (auto d = deviceFrom(value)) out[name] = std::move(*d);
  return out;
}

Result<Devices> readLocked() {
  auto text = readStateFile(pfsenseStatePath());
  if (!text) return fail(text.error());
  if (!*text) return Devices{};
  return parseState(**text);
}

class FileDeployStore : public StateStore {
 public:
  Result<std::string> Get(const std::string& key) override {
    std::lock_guard lock(deployStateLock());
    auto all = load();
    if (!all) return fail(all.error());
    auto it = all->find(key);
    return it == all->end() || !it->is_string() ? std::string() : it->get<std::string>();
  }
  Status Save(const std::string& key, const std::string& value) override {
    std::lock_guard lock(deployStateLock());
    auto all = load();
    if (!all) return fail(all.error());
    (*all)[key] = value;
    return util::writeLocalJSON(pfsenseDeployStatePath(), *all);
  }

 private:
  // A file that does not parse reads as empty, so the next save replaces it.
  static Result<Json> load() {
    auto text = readStateFile(pfsenseDeployStatePath());
    if (!text) return fail(text.error());
    if (!*text) return Json::object();
    if (!util::checkJsonNesting(**text)) return Json::object();
    auto j = Json::parse(**text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Json::object();
    return j;
  }
};

}  // namespace

std::string pfsenseStatePath() { return platform::joinPath("config", "pfsense-state.json"); }
std::string pfsenseDeployStatePath() {
  return platform::joinPath("config", "pfsense-deploy-state.json");
}

Result<Devices> readPfSenseState() {
  std::lock_guard lock(stateLock());
  return readLocked();
}

Status updatePfSenseState(const std::function<void(Devices&)>& change) {
  std::lock_guard lock(stateLock());
  // A file that could not be read is never replaced: it may hold every
  // other device's record. One that reads but does not parse starts over.
  auto text = readStateFile(pfsenseStatePath());
  if (!text) return fail(text.error());
  Devices current;
  if (*text)
    if (auto devices = parseState(**text)) current = std::move(*devices);
  change(current);
  Json all = Json::object();
  for (auto& [name, d] : current) {
    boundDevice(d);
    all[name] = deviceJson(d);
  }
  Json root;
  root["devices"] = std::move(all);
  return util::writeLocalJSON(pfsenseStatePath(), root);
}

StateStore& pfsenseDeployStore() {
  static FileDeployStore store;
  return store;
}

std::string rfc3339Local(platform::TimePoint t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::string pfsenseBindingID(const std::string& device, const std::string& refid) {
  return util::digestText("pfsense-binding|" + device + "|" + refid).substr(0, 32);
}

std::string pfsenseBlockID(const std::string& device, const std::string& refid) {
  return util::digestText("pfsense|" + device + "|" + refid).substr(0, 32);
}

}  // namespace korvane::pfsense
