#include "gui/line_splitter.h"

namespace korvane::gui {

LineSplitter::LineSplitter(Sink sink, size_t limit) : sink_(std::move(sink)), limit_(limit) {
  pending_.reserve(8 * 1024);
}

// Hands on the head of an over-long line without splitting a UTF-8 character.
void LineSplitter::spill() {
  size_t cut = limit_;
  while (cut > 0 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) --cut;
  if (cut == 0) cut = limit_;
  sink_(pending_.substr(0, cut));
  pending_.erase(0, cut);
}

void LineSplitter::emit(std::string line) {
  sink_(std::move(line));
}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      pending_.append(bytes);
      // One byte more than the limit may wait: it may be the CR of a CR LF.
      while (pending_.size() > limit_ + 1) spill();
      return;
    }
    pending_.append(bytes.substr(0, lf));
    bytes.remove_prefix(lf + 1);
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    while (pending_.size() > limit_) spill();
    emit(std::exchange(pending_, std::string()));
  }
}

void LineSplitter::finish() {
  if (pending_.empty()) return;
  while (pending_.size() > limit_) spill();
  emit(std::exchange(pending_, std::string()));
}

}  // namespace korvane::gui
