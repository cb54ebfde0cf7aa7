// Hook overrides a fixture sets in several places and ends together, in the
// reverse order of their setting, when the holder ends.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace korvane::testing {

class KeptOverrides {
 public:
  ~KeptOverrides() {
    while (!held_.empty()) held_.pop_back();
  }
  template <class H, class F>
  void keep(H& hook, F fn) {
    using Override = decltype(hook.override({}));
    held_.push_back(std::make_shared<Override>(hook.override(std::move(fn))));
  }

 private:
  std::vector<std::shared_ptr<void>> held_;
};

}  // namespace korvane::testing
