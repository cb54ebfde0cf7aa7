// What "nginx -V" says: the version and the paths nginx was built with.
#include <charconv>
#include <regex>

#include "nginx/instance/locator.h"
#include "platform/env.h"
#include "platform/process.h"

namespace korvane::nginx {
namespace {

// nginx's own defaults when it was configured without these options.
constexpr const char* kBuiltInPrefix = "/usr/local/nginx";
// Relative, so parseNginxV joins it to whatever prefix is in force.
constexpr const char* kBuiltInConfPath = "conf/nginx.conf";

// The words of the "configure arguments:" line, quoted as a shell would
// quote them (values such as --with-cc-opt='-g -O2' hold blanks).
std::vector<std::string> configureArguments(std::string_view output) {
  constexpr std::string_view kHeader = "configure arguments:";
  std::vector<std::string> words;
  size_t at = output.find(kHeader);
  // The header counts only at the start of the output or of a line; otherwise there are no words
  // and parseNginxV falls back to the defaults.
  if (at == std::string_view::npos || (at > 0 && output[at - 1] != '\n')) return words;
  std::string_view line = output.substr(at + kHeader.size());
  line = line.substr(0, line.find('\n'));
  std::string word;
  // Kept apart from word's content, so that a quoted empty argument ('') still counts as a word.
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Inside quotes blanks belong to the word and only the same quote character ends it:
    // --with-cc-opt='-g -O2' --prefix=/a gives the two words "--with-cc-opt=-g -O2" and
    // "--prefix=/a".
    if (quote) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is emptied before the next word
      // starts.
      word.clear();
      inWord = false;
    } else {
      // The escaped character is taken as it is, so an escaped blank does not end the word; a
      // backslash at the very end of the line stands for itself.
      if (c == '\\' && i + 1 < line.size()) c = line[++i];
      word += c;
      inWord = true;
    }
  }
  // The last word has no blank after it to close it.
  if (inWord) words.push_back(std::move(word));
  return words;
}

// The value of the last "--name=" argument; configure keeps the last one.
std::optional<std::string> optionValue(const std::vector<std::string>& words,
                                       std::string_view name) {
  std::optional<std::string> value;
  for (const auto& w : words)
    if (w.starts_with(name)) value = w.substr(name.size());
  return value;
}

// Stops at one character, so the root directory "/" survives.
std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == platform::kPathSep) path.pop_back();
  return path;
}

std::optional<int> wholeNumber(std::string_view s) {
  // from_chars alone would accept a minus sign, and would stop quietly at the first non-digit. A
  // number too large for int is refused below through ec.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

NginxInstall parseNginxV(std::string_view output, const std::string& path) {
  static const std::regex kVersion(R"(nginx version: [A-Za-z]+/([0-9]+(?:\.[0-9]+)*))");
  NginxInstall install;
  install.Binary = path;
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(output.begin(), output.end(), m, kVersion)) install.Version = m[1].str();
  auto words = configureArguments(output);
  install.Prefix = withoutTrailingSeparators(optionValue(words, "--prefix=").value_or(kBuiltInPrefix));
  std::string conf = optionValue(words, "--conf-path=").value_or(kBuiltInConfPath);
  // With --prefix=/opt/nginx/ and no --conf-path the result is /opt/nginx/conf/nginx.conf; an
  // absolute --conf-path is used unchanged.
  install.Config = platform::isAbsolutePath(conf) ? conf : platform::joinPath(install.Prefix, conf);
  return install;
}

NginxVersionOutput nginxVersionOutput(const std::string& path, platform::ProgramFile program) {
  platform::RunOptions opts;
  opts.argv = {path, "-V"};
  opts.programFile = std::move(program);
  opts.workingDir = platform::dirName(path);
  opts.timeout = kVersionRunLimit;
  opts.outputCap = kVersionOutputCap;
  opts.mergeStderr = true;
  auto run = platform::runProcess(opts);
  if (!run) return {"", run.error()};
  // The output is kept beside a possible error, since inspectNginxBinary parses it either way.
  NginxVersionOutput out{std::move(run->output), std::nullopt};
  if (run->timedOut)
    out.error = Error("timed out after " + std::to_string(kVersionRunLimit.count()) + "s");
  else if (run->signal != 0)
    out.error = Error("signal: " + std::to_string(run->signal));
  else if (run->exitCode != 0)
    out.error = Error("exit status " + std::to_string(run->exitCode));
  return out;
}

platform::Hook<NginxVersionOutput(const std::string&, platform::ProgramFile)> nginxVersionOutputFunc{
    nginxVersionOutput};

bool nginxVersionAtLeast(std::string_view version, int major, int minor, int patch) {
  if (version.empty()) return false;
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const int wanted[3] = {major, minor, patch};
  // Parts are compared as numbers from the left and the first difference decides: 1.9.15 is below
  // 1.10.0 because 9 < 10. A missing part counts as 0, so "1.25" satisfies 1.25.0, and a fourth
  // part is ignored.
  for (size_t i = 0; i < 3; ++i) {
    int have = 0;
    if (i < parts.size()) {
      auto part = wholeNumber(parts[i]);
      // Reached only while the earlier parts are equal: "1.25.x" passes for 1.24.0 at its second
      // part, but fails for 1.25.0.
      if (!part) return false;
      have = *part;
    }
    if (have != wanted[i]) return have > wanted[i];
  }
  return true;
}

}  // namespace korvane::nginx
