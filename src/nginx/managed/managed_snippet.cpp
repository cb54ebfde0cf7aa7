/*
 * Produces the nginx text for managed sites: the snippet with its TLS and challenge directives,
 * and the edited configuration files that include it. Every path goes through nginxLiteralPath
 * before it enters the text. Include requests are grouped by file and checked against the scanned
 * hash, then inserted just after each block's opening brace. Nothing is written here; callers
 * receive text or file changes.
 */
#include "nginx/managed/managed_snippet.h"

#include <algorithm>
#include <map>

#include "nginx/managed/managed_dirs.h"
#include "platform/env.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

// Characters that could end a quoted path or directive, start a variable or comment, or break the
// line.
constexpr std::string_view kUnsafeChars = "\"'$;{}#\r\n\t";

// A plain HTTP request sets the flag and gets the 301, unless its path starts with the challenge
// prefix, which clears the flag again. HTTPS requests never set it, so they cannot loop.
constexpr std::string_view kRedirectLines =
    "set $brisval_redirect \"\";\n"
    "if ($scheme = http) {\n"
    "    set $brisval_redirect 1;\n"
    "}\n"
    "if ($request_uri ~ \"^/\\.well-known/acme-challenge/\") {\n"
    "    set $brisval_redirect \"\";\n"
    "}\n"
    "if ($brisval_redirect) {\n"
    "    return 301 https://$host$request_uri;\n"
    "}\n";

}  // namespace

Result<std::string> nginxLiteralPath(std::string_view path) {
  std::string out(path);
  bool unsafe = out.find_first_of(kUnsafeChars) != std::string::npos;
  // On Windows "C:\my site\a" becomes "C:/my site/a" and is then quoted because of the space.
  if constexpr (platform::kPathSep == '\\') {
    std::ranges::replace(out, '\\', '/');
  } else {
    // Here a backslash is part of a file name, and nginx would read it as an
    // escape.
    unsafe = unsafe || out.find('\\') != std::string::npos;
  }
  if (unsafe || !platform::isAbsolutePath(out))
    return fail("路径包含 nginx 无法安全引用的字符：" + std::string(path));
  if (out.find(' ') != std::string::npos) return "\"" + out + "\"";
  return out;
}

Result<std::string> renderManagedSnippet(const std::string& managedDir,
                                         const std::string& versionDir, bool ipv6, bool http2,
                                         bool redirect) {
  std::string out = std::string(kManagedMark) + "; generated file, local edits are overwritten\n";
  // With an empty versionDir only the challenge location is written, so the block can answer
  // challenges before it has a certificate.
  if (!versionDir.empty()) {
    auto chain = nginxLiteralPath(platform::joinPath(versionDir, kManagedChainFile));
    if (!chain) return fail(chain.error());
    auto key = nginxLiteralPath(platform::joinPath(versionDir, kManagedKeyFile));
    if (!key) return fail(key.error());
    out += "listen 443 ssl;\n";
    if (ipv6) out += "listen [::]:443 ssl;\n";
    if (http2) out += "http2 on;\n";
    out += "ssl_certificate " + *chain + ";\n";
    out += "ssl_certificate_key " + *key + ";\n";
  }
  auto root = nginxLiteralPath(platform::joinPath(managedDir, kManagedAcmeDir));
  if (!root) return fail(root.error());
  // "^~" stops regular-expression locations from taking these requests. nginx appends the full URI
  // to root, so tokens must lie under .well-known/acme-challenge inside it.
  out +=
      "location ^~ /.well-known/acme-challenge/ {\n"
      "    default_type text/plain;\n"
      "    root " +
      *root +
      ";\n"
      "}\n";
  // Without a certificate there is no HTTPS listener to redirect to, so the flag is ignored.
  if (!versionDir.empty() && redirect) out += kRedirectLines;
  return out;
}

Result<std::vector<fileChange>> includeChanges(const std::vector<includeRequest>& requests) {
  // Grouping yields one change per file, even when several of its blocks need an include.
  std::map<std::string, std::vector<const includeRequest*>> byFile;
  for (const auto& r : requests) byFile[r.site.ConfigPath].push_back(&r);
  std::vector<fileChange> out;
  for (auto& [path, reqs] : byFile) {
    auto file = util::readDeployFile(path);
    if (!file) return fail(file.error());
    const std::string& hash = reqs.front()->site.SourceHash;
    const bool sameHash = std::ranges::all_of(
        reqs, [&](const includeRequest* r) { return r->site.SourceHash == hash; });
    // BlockOpen offsets hold only for the exact text that was scanned, so any difference ends the
    // call before an insert.
    if (!sameHash || util::digestText(file->content) != hash)
      return fail("配置文件在扫描后发生了变化，请稍后重试");
    // Latest block first, so the offsets of the earlier ones stay valid.
    std::ranges::stable_sort(reqs, std::ranges::greater{},
                             [](const includeRequest* r) { return r->site.BlockOpen; });
    std::string text = std::move(file->content);
    // With blocks opening at 40 and 200, the insert at 201 comes first and 40 still points at its
    // brace.
    for (const auto* r : reqs) {
      auto next = insertManagedInclude(text, r->snippet, r->site);
      if (!next) return fail(next.error());
      text = std::move(*next);
    }
    // ExpectHash carries the scanned hash along, tying the change to the text it was computed
    // from.
    out.push_back(fileChange{.Path = path,
                             .Data = std::move(text),
                             .Mode = 0,
                             .ExpectHash = hash,
                             .MustBeNew = false,
                             .ACL = util::newFileInherit});
  }
  return out;
}

Result<std::string> insertManagedInclude(std::string_view text, const std::string& snippet,
                                         const NginxSite& site) {
  // The negative check comes first because the cast would turn -1 into a huge offset; then the
  // byte must really be a brace.
  if (site.BlockOpen < 0 || static_cast<uint64_t>(site.BlockOpen) >= text.size() ||
      text[static_cast<size_t>(site.BlockOpen)] != '{')
    return fail("server 块位置已变化，请等待重新扫描");
  auto literal = nginxLiteralPath(snippet);
  if (!literal) return fail(literal.error());
  const size_t at = static_cast<size_t>(site.BlockOpen) + 1;
  std::string line = "\n    include " + *literal + "; " + kManagedMark;
  const std::string_view rest = text.substr(at);
  // The mark runs to the end of its line, so anything after the brace on the same line needs a
  // break: "{listen 80;" continues on a new line after the include.
  if (!rest.starts_with("\n") && !rest.starts_with("\r\n")) line += "\n";
  std::string out(text);
  out.insert(at, line);
  return out;
}

}  // namespace korvane::nginx
