/*
 * Runs nginx -T and splits its output back into the files it was made from. nginxDump returns the
 * raw text or an error carrying nginx's own reason; nginxDumpPaths then walks that text header by
 * header. Each listed file is read from disk and its length tells where the next header must
 * start, so the walk depends on disk and dump agreeing. On the first disagreement it stops, keeps
 * the files matched so far and adds a warning.
 */
#include "nginx/parse/dump.h"

#include <map>
#include <optional>

#include "nginx/instance/command.h"
#include "platform/env.h"
#include "platform/process.h"
#include "util/shown_text.h"

namespace korvane::nginx {
namespace {

constexpr std::string_view kHeader = "# configuration file ";
constexpr size_t kErrorLineMax = 512;

// "[emerg] 12#12: unexpected ..." -> "[emerg] unexpected ...": the process
// numbers say nothing to the operator.
std::string withoutPid(std::string_view line, size_t levelEnd) {
  // For "[emerg] 12#12: unexpected" levelEnd is 7, so rest is " 12#12: unexpected" and pid is "
  // 12#12".
  std::string_view rest = line.substr(levelEnd);
  const size_t colon = rest.find(": ");
  const std::string_view pid = rest.substr(0, colon);
  // Only digits, "#" and spaces may stand before the colon. A message such as "[emerg] open()
  // failed: x" contains letters there and is returned whole.
  if (colon != std::string_view::npos && pid.size() > 1 && pid.front() == ' ' &&
      pid.find_first_not_of(" 0123456789#") == std::string_view::npos)
    return std::string(line.substr(0, levelEnd)) + " " + std::string(rest.substr(colon + 2));
  return std::string(line);
}

// Why nginx refused, from its standard error: the last line with a severity
// (the ones after it only say that the test failed), else the last line
// that is not blank; bounded, with control characters escaped.
std::string lastErrorLine(std::string_view err) {
  // Views into err, overwritten by each later match, so the last one wins without storing the
  // lines.
  std::string_view chosen, anyLine;
  size_t levelAt = std::string_view::npos;
  for (size_t pos = 0; pos < err.size();) {
    size_t eol = err.find('\n', pos);
    if (eol == std::string_view::npos) eol = err.size();
    std::string_view line = err.substr(pos, eol - pos);
    pos = eol + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    anyLine = line;
    for (std::string_view level : {"[emerg]", "[alert]", "[crit]", "[error]"}) {
      if (size_t at = line.find(level); at != std::string_view::npos) {
        // Cuts whatever precedes the severity, so chosen begins with it and the length of the
        // level is also the offset where it ends.
        chosen = line.substr(at);
        levelAt = level.size();
        break;
      }
    }
  }
  std::string line = levelAt != std::string_view::npos ? withoutPid(chosen, levelAt)
                                                         : std::string(anyLine);
  // The cut counts bytes before escaping, so the escaped result can be longer than the limit.
  return util::escapeControls(std::string_view(line).substr(0, kErrorLineMax));
}

Error dumpFailure(Error cause, std::string_view errorOutput) {
  const std::string why = lastErrorLine(errorOutput);
  if (why.empty()) return Error::wrap("nginx -T failed", std::move(cause));
  return Error::wrapIn("nginx -T failed: ", std::move(cause), ": " + why);
}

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
  // Tests the remaining length first: a dump that ends inside the content is a mismatch, not a
  // shorter match.
  if (dump.size() - start < content.size() || dump.compare(start, content.size(), content) != 0)
    return std::string_view::npos;
  const size_t end = start + content.size();
  // A dump ending right after the content is accepted without the extra line end. Otherwise,
  // content of 3 bytes starting at 30 ends at 33, and a LF there puts the next header at 34.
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
  // Standard error must stay out of the output, since one foreign line between header and content
  // would break the byte comparison in nginxDumpPaths.
  cmd->mergeStderr = false;
  cmd->outputCap = limit;
  auto run = platform::runProcess(*cmd);
  if (!run) return failWrap("nginx -T failed", run.error());
  // The output stays unused; nginx's own reason is kept for the message.
  if (auto failure = nginxRunFailure(*run))
    return fail(dumpFailure(std::move(*failure), run->errorOutput));
  // The cap applies to standard error too; only a full standard output counts.
  if (run->truncated && run->output.size() >= limit) return fail(kDumpTooLarge);
  return std::move(run->output);
}

Result<dumpListing> nginxDumpPaths(std::string_view dump, size_t fileCap) {
  dumpListing out;
  std::map<std::string, size_t> seen;  // listed path -> index in out.files
  bool anyHeader = false;
  size_t pos = 0;
  // Records why the walk ended, and adds a second warning if a further header line is found after
  // from. The caller has to break out of the loop itself.
  auto stop = [&](std::string warning, size_t from) {
    out.warnings.push_back(std::move(warning));
    if (dump.find(std::string("\n") + std::string(kHeader), from) != std::string_view::npos)
      out.warnings.push_back("later files of the nginx -T output were skipped");
  };
  while (pos < dump.size()) {
    auto h = headerAt(dump, pos);
    if (!h) {
      // Before any header this is not a warning: the loop ends and the function fails with
      // kDumpNoFiles.
      if (anyHeader) stop("unexpected text in the nginx -T output", pos);
      break;
    }
    if (!platform::isAbsolutePath(h->path)) {
      if (anyHeader) stop(h->path + ": not an absolute path", h->contentStart);
      break;
    }
    // Set before the file is read, so a dump whose first file cannot be read gives an empty list
    // with a warning instead of an error.
    anyHeader = true;
    auto known = seen.find(h->path);
    std::optional<dumpedFile> fresh;
    // A path met again is compared with the text already held and not read again, so both
    // appearances are checked against the same bytes.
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
    // Stored only after the comparison, which keeps unmatched files out of the result. The index
    // is taken before push_back, when size() is still the position the new file will get; file
    // must not be used after the move.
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
