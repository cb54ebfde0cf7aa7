/*
 * Lays out text cells as a bordered table for a terminal. Headers and cells are first wrapped into
 * lists of lines, and the widest line sets each column's width; only then can the rule and the
 * padded rows be written. Widths are counted in terminal columns, not bytes, so that East Asian
 * text lines up too.
 */
#include "util/console_table.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "util/quote.h"

namespace korvane::util {
namespace {

// Code points in these ranges take two columns: U+4E2D lies between 0x2E80 and 0xA4CF, so it
// counts as 2.
bool wideRune(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Columns the text takes on a terminal.
size_t displayWidth(std::string_view s) {
  size_t w = 0;
  while (!s.empty()) {
    Rune r = decodeRune(s);
    w += wideRune(r.code) ? 2 : 1;
    s.remove_prefix(r.size);
  }
  return w;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Lines of at most kTableCellWidth columns; a longer word stays whole.
std::vector<std::string> wrap(const std::string& text) {
  // Text that fits keeps its spacing; wrapping rejoins words with single spaces.
  if (displayWidth(text) <= kTableCellWidth) return {text};
  std::vector<std::string> lines;
  std::string line;
  for (const auto& w : words(text)) {
    // The 1 is the joining space: 20 columns plus a 9-column word make exactly 30 and fit, while a
    // 10-column word starts a new line.
    if (!line.empty() && displayWidth(line) + 1 + displayWidth(w) > kTableCellWidth) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
  }
  // Long text made only of spaces has no words, yet still gives one empty line.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

// Accepts an optional minus, digits and at most one point: "-1.5" and ".5" pass, "-", "+5" and
// "1e3" do not.
bool numeric(const std::string& s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      digits = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

std::string title(std::string h) {
  for (char& c : h) {
    if (c == '_' || c == '.') c = ' ';
    // The cast matters because toupper is undefined for negative char values, which UTF-8 bytes
    // can be.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return h;
}

std::string pad(const std::string& text, size_t width, bool right) {
  // Taking the smaller value keeps the unsigned subtraction from wrapping round when the text is
  // wider than the column.
  std::string fill(width - std::min(width, displayWidth(text)), ' ');
  return right ? fill + text : text + fill;
}

}  // namespace

std::string renderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows) {
  const size_t n = headers.size();
  std::vector<std::vector<std::string>> head(n);
  std::vector<size_t> widths(n, 0);
  for (size_t c = 0; c < n; ++c) {
    head[c] = wrap(title(headers[c]));
    for (const auto& l : head[c]) widths[c] = std::max(widths[c], displayWidth(l));
  }
  std::vector<std::vector<std::vector<std::string>>> cells;
  for (const auto& row : rows) {
    auto& out = cells.emplace_back(n);
    for (size_t c = 0; c < n; ++c) {
      // A short row is filled with empty cells, and cells beyond the last header are dropped.
      out[c] = wrap(c < row.size() ? row[c] : "");
      for (const auto& l : out[c]) widths[c] = std::max(widths[c], displayWidth(l));
    }
  }
  std::string rule = "+";
  // The extra 2 covers the space on either side of a cell, so a width of 5 gives 7 dashes.
  for (size_t w : widths) rule += std::string(w + 2, '-') + "+";
  rule += "\n";

  auto emit = [&](const std::vector<std::vector<std::string>>& row, const std::vector<std::string>* raw,
                  bool header) {
    size_t height = 1;
    for (const auto& lines : row) height = std::max(height, lines.size());
    std::string out;
    for (size_t i = 0; i < height; ++i) {
      out += "|";
      for (size_t c = 0; c < n; ++c) {
        const std::string text = i < row[c].size() ? row[c][i] : "";
        // Alignment is decided on the whole unwrapped cell, so a line of a wrapped text that
        // happens to be a number stays left-aligned.
        const bool right = !header && raw && c < raw->size() && numeric((*raw)[c]);
        out += " " + pad(text, widths[c], right) + " |";
      }
      out += "\n";
    }
    return out;
  };
  std::string out = rule + emit(head, nullptr, true) + rule;
  for (size_t r = 0; r < rows.size(); ++r) out += emit(cells[r], &rows[r], false);
  // Without rows, the rule below the header already closes the table.
  if (!rows.empty()) out += rule;
  return out;
}

}  // namespace korvane::util
