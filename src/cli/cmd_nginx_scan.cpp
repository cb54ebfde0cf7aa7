/*
 * Scans one nginx instance and prints its sites as JSON, and supplies the JSON printing that other
 * commands use. Two writers produce the same layout: encode walks a ready JSON tree, while
 * sitesText and siteMember append the members of each site directly to a string. A change to
 * indentation, quoting or empty containers in one must be made in the other as well.
 */
#include "cli/cmd_nginx_scan.h"

#include <string>
#include <type_traits>
#include <vector>

#include "cli/command_tree.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/discovery/site.h"
#include "util/output.h"
#include "util/quote.h"

namespace korvane::cli {
namespace {

using nlohmann::ordered_json;

// Appends j to out and recurses into containers. The caller has already written the indentation
// before the value, so only inner lines and the closing bracket are indented here: at depth 1,
// members get 4 spaces and the bracket gets 2.
void encode(const ordered_json& j, std::string& out, size_t depth) {
  const std::string inner(2 * (depth + 1), ' ');
  const std::string outer(2 * depth, ' ');
  if (j.is_object() || j.is_array()) {
    const bool object = j.is_object();
    // Without this case an empty container would be split over two lines.
    if (j.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out += object ? "{\n" : "[\n";
    size_t left = j.size();
    for (auto it = j.begin(); it != j.end(); ++it) {
      out += inner;
      if (object) out += util::jsonQuote(it.key()) + ": ";
      encode(*it, out, depth + 1);
      // Counts down to leave the comma off the last member: with two members, left becomes 1 and a
      // comma is written, then 0 and only the line break follows.
      out += --left > 0 ? ",\n" : "\n";
    }
    out += outer + (object ? "}" : "]");
  } else if (j.is_string()) {
    out += util::jsonQuote(j.get_ref<const std::string&>());
  } else {
    // Numbers, booleans and null hold no text to escape, so the library's own form is used.
    out += j.dump();
  }
}

// The instance named outright; the defaults name no instance that the
// settings check accepts, so the operator gives real paths.
struct ScanOptions {
  nginx::NginxSettings settings{"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "", "127.0.0.1:443"};
};

void addInstanceFlags(CLI::App& app, nginx::NginxSettings& s) {
  app.add_option("--nginx-binary", s.Binary, "Nginx 可执行文件绝对路径")->capture_default_str();
  app.add_option("--nginx-config", s.Config, "实例主配置绝对路径")->capture_default_str();
  app.add_option("--nginx-prefix", s.Prefix, "实例工作前缀（相对 include / PEM 路径时必填）");
  app.add_option("--verify-address", s.VerifyAddress, "此实例的本机 TLS 地址")
      ->capture_default_str();
}

// One member of a site at the depth of a site inside the printed list, as
// indentedJSON writes the same value.
struct siteMember {
  std::string& out;
  // Also read by sitesText after the visit, to tell a site with no members from one with some.
  bool first = true;

  template <class T>
  void operator()(const char* key, const T& value) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    out += util::jsonQuote(key);
    out += ": ";
    if constexpr (std::is_same_v<T, std::string>) {
      out += util::jsonQuote(value);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (value.empty()) {
        out += "[]";
        return;
      }
      for (size_t i = 0; i < value.size(); ++i) {
        out += i ? ",\n      " : "[\n      ";
        out += util::jsonQuote(value[i]);
      }
      out += "\n    ]";
    } else if constexpr (std::is_same_v<T, bool>) {
      // Handled apart from numbers, because std::to_string would turn true into "1".
      out += value ? "true" : "false";
    } else {
      out += std::to_string(value);
    }
  }
};

}  // namespace

// Without a tree of thousands of sites.
std::string sitesText(const std::vector<nginx::NginxSite>& sites) {
  if (sites.empty()) return "[]";
  std::string out = "[";
  // A size estimate to cut down reallocation; longer sites still fit, as the string grows.
  out.reserve(sites.size() * 1024);
  for (size_t i = 0; i < sites.size(); ++i) {
    out += i ? ",\n  {" : "\n  {";
    // A new visitor for each site, so that first starts as true again.
    siteMember member{out};
    nginx::visitSiteJson(sites[i], member);
    out += member.first ? "}" : "\n  }";
  }
  out += "\n]";
  return out;
}

namespace {

Status scan(const ScanOptions& o) {
  auto result = nginx::ScanNginxInstance(o.settings);
  if (!result) return fail(result.error());
  // The scan itself succeeded here, but an error in remembering it still fails the command before
  // any site is printed.
  if (result->rememberError) return fail(*result->rememberError);
  util::printOut(sitesText(result->sites) + "\n");
  return {};
}

}  // namespace

std::string indentedJSON(const ordered_json& value) {
  std::string out;
  encode(value, out, 0);
  return out;
}

void writeJSON(const ordered_json& value) { util::printOut(indentedJSON(value) + "\n"); }

void addNginxScanCommand(CommandTree& tree) {
  Command& cmd = addCommand(tree, tree.root,
                            {.name = "nginx-scan",
                             .shortHelp = "读取 nginx -T 的活动站点（只发现，不授权改写）"});
  auto o = std::make_shared<ScanOptions>();
  addInstanceFlags(*cmd.app, o->settings);
  cmd.action = [o] { return scan(*o); };
}

}  // namespace korvane::cli
