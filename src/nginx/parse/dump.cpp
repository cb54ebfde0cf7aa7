#include "nginx/parse/dump.h"

#include <map>
#include <optional>

#include "nginx/instance/command.h"
#include "platform/env.h"
#include "platform/process.h"

namespace korvane::nginx {
namespace {

constexpr std::string_view kHeader = "# configuration file ";

struct headerLine {
  std::string path;
  size_t contentStart = 0;
};

std::optional<headerLine> headerAt(std::string_view dump, size_t pos) {
  size_t eol = dump.find('\n', pos);
  const size_t next = eol == std::string_view::npos ? dump.size() : eol + 1;
  if (eol == std::string_view::npos) eol = dump.size();
  auto line = dump.substr(pos, eol - pos);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with(kHeader) || !line.ends_with(':') || line.size() <= kHeader.size())
    return std::nullopt;
  line.remove_prefix(kHeader.size());
  line.remove_suffix(1);
  return headerLine{std::string(line), next};
}

// Where the next header must begin: just past the content and the line end
// nginx writes after it; npos when the dump does not continue that way.
size_t afterContent(std::string_view dump, size_t start, std::string_view content) {
  if (dump.size() - start < content.size() || dump.compare(start, content.size(), content) != 0)
    return std::string_view::npos;
  const size_t end = start + content.size();
  if (end == dump.size()) return end;
  if (dump[end] == '\n') return end + 1;
  if (dump.substr(end, 2) == "\r\n") return end + 2;
  return std::string_view::npos;
}

Result<dumpedFile> readListed(const std::string& listed, size_t cap) {
  auto resolved = platform::env().realPath(listed);
  if (!resolved) return fail(Error::wrap(listed, resolved.error()));
  auto read = platform::env().readRegularNoFollow(*resolved, cap);
  if (!read) return fail(Error::wrap(*resolved, read.error()));
  return dumpedFile{listed, *resolved, std::move(read->second)};
}

}  // namespace

Result<std::string> nginxDump(const NginxSettings& s, size_t limit) {
  auto cmd = nginxCommand(kNginxCommandLimit, "dump", s);
  if (!cmd) return fail(cmd.error());
  cmd->mergeStderr = false;
  cmd->outputCap = limit;
  auto run = platform::runProcess(*cmd);
  if (!run) return failWrap("nginx -T failed", run.error());
  if (auto failure = nginxRunFailure(*run)) return failWrap("nginx -T failed", std::move(*failure));
  // The cap applies to standard error too; only a full standard output counts.
  if (run->truncated && run->output.size() >= limit) return fail(kDumpTooLarge);
  return std::move(run->output);
}

Result<dumpListing> nginxDumpPaths(std::string_view dump, size_t fileCap) {
  dumpListing out;
  std::map<std::string, size_t> seen;  // listed path -> index in out.files
  bool anyHeader = false;
  size_t pos = 0;
  auto stop = [&](std::string warning, size_t from) {
    out.warnings.push_back(std::move(warning));
    if (dump.find(std::string("\n") + std::string(kHeader), from) != std::string_view::npos)
      out.warnings.push_back("later files of the nginx -T output were skipped");
  };
  while (pos < dump.size()) {
    auto h = headerAt(dump, pos);
    if (!h) {
      if (anyHeader) stop("unexpected text in the nginx -T output", pos);
      break;
    }
    if (!platform::isAbsolutePath(h->path)) {
      if (anyHeader) stop(h->path + ": not an absolute path", h->contentStart);
      break;
    }
    anyHeader = true;
    auto known = seen.find(h->path);
    std::optional<dumpedFile> fresh;
    if (known == seen.end()) {
      auto file = readListed(h->path, fileCap);
      if (!file) {
        stop(file.error().text(), h->contentStart);
        break;
      }
      fresh = std::move(*file);
    }
    const dumpedFile& file = fresh ? *fresh : out.files[known->second];
    const size_t next = afterContent(dump, h->contentStart, file.text);
    if (next == std::string_view::npos) {
      stop(file.resolved + ": differs from the text nginx -T printed for it", h->contentStart);
      break;
    }
    if (fresh) {
      seen.emplace(h->path, out.files.size());
      out.files.push_back(std::move(*fresh));
    }
    pos = next;
  }
  if (!anyHeader) return fail(kDumpNoFiles);
  return out;
}

}  // namespace korvane::nginx
