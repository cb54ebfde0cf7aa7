/*
 * Produces the text that schtasks reads: it checks the start time, fills the XML template with
 * escaped values and encodes the result as UTF-16LE. The template declares UTF-16, so its UTF-8
 * text must pass through utf16leWithBom before it is written to a file. The functions share no
 * state.
 */
#include <fmt/format.h>

#include "schedule/schtasks.h"
#include "util/quote.h"

namespace korvane::schedule {
namespace {

// Works on single characters of the input, so an inserted "&amp;" is not escaped again: "R&D"
// becomes "R&amp;D". Other bytes pass unchanged, which keeps multibyte UTF-8 intact.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Low byte first, as little-endian needs: 0xD83D is written as 3D D8.
void putUnit(std::string& out, uint32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>((unit >> 8) & 0xFF);
}

}  // namespace

bool validStartTime(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length is checked before any indexing; it also rejects "9:30".
  if (t.size() != 5 || t[2] != ':') return false;
  if (!digit(t[0]) || !digit(t[1]) || !digit(t[3]) || !digit(t[4])) return false;
  int hour = (t[0] - '0') * 10 + (t[1] - '0');
  // With digits already ensured, a tens digit up to 5 bounds the minutes at 59: "23:59" passes,
  // "24:00" and "12:60" do not.
  return hour <= 23 && t[3] <= '5';
}

std::string taskDefinitionXml(const TaskAction& action, std::string_view time) {
  // The date only anchors the daily trigger; the time of day is what counts.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <Triggers>\n"
      "    <CalendarTrigger>\n"
      "      <StartBoundary>2024-01-01T{}:00</StartBoundary>\n"
      "      <Enabled>true</Enabled>\n"
      "      <ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>\n"
      "    </CalendarTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\"><RunLevel>HighestAvailable</RunLevel></Principal>\n"
      "  </Principals>\n"
      "  <Settings><Enabled>true</Enabled></Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>{}</Command>\n"
      "      <Arguments>update</Arguments>\n"
      "      <WorkingDirectory>{}</WorkingDirectory>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n",
      xmlEscape(time), xmlEscape(action.program), xmlEscape(action.workingDir));
}

std::string utf16leWithBom(std::string_view utf8) {
  std::string out("\xFF\xFE", 2);
  // Progress relies on decodeRune reporting a size of at least one for nonempty input.
  while (!utf8.empty()) {
    auto r = util::decodeRune(utf8);
    utf8.remove_prefix(r.size);
    if (r.code < 0x10000) {
      putUnit(out, r.code);
    } else {
      // Code points above 0xFFFF need a surrogate pair. For U+1F600, v is 0xF600; its upper bits
      // give 0xD83D and its low ten bits 0xDE00.
      uint32_t v = r.code - 0x10000;
      putUnit(out, 0xD800 + (v >> 10));
      putUnit(out, 0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

}  // namespace korvane::schedule
