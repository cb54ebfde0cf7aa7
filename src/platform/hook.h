// A replaceable operation: a function reference set once to its default,
// which a target's installer may replace at start-up and a test may swap for
// the length of a scope. Calls and swaps may happen on different threads: a
// call runs the function that was current when it began.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace korvane::platform {

template <class Sig>
class Hook;

template <class R, class... A>
class Hook<R(A...)> {
 public:
  using Fn = std::function<R(A...)>;
  explicit Hook(Fn def) : fn_(std::make_shared<const Fn>(std::move(def))) {}
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  R operator()(A... args) const {
    auto fn = current();
    return (*fn)(std::forward<A>(args)...);
  }

  // For an installer, once at start-up before any thread starts; tests use
  // override.
  void install(Fn f) { swap(std::make_shared<const Fn>(std::move(f))); }

  // Restores the previous function when it goes out of scope.
  class [[nodiscard]] Override {
   public:
    Override(Hook& h, Fn f) : hook_(&h), saved_(h.swap(std::make_shared<const Fn>(std::move(f)))) {}
    Override(Override&& o) noexcept
        : hook_(std::exchange(o.hook_, nullptr)), saved_(std::move(o.saved_)) {}
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;
    Override& operator=(Override&&) = delete;
    ~Override() {
      if (hook_) hook_->swap(std::move(saved_));
    }

   private:
    Hook* hook_;
    std::shared_ptr<const Fn> saved_;
  };

  Override override(Fn f) { return Override(*this, std::move(f)); }

 private:
  std::shared_ptr<const Fn> current() const {
    std::lock_guard lock(mu_);
    return fn_;
  }
  std::shared_ptr<const Fn> swap(std::shared_ptr<const Fn> next) {
    std::lock_guard lock(mu_);
    return std::exchange(fn_, std::move(next));
  }

  mutable std::mutex mu_;
  std::shared_ptr<const Fn> fn_;
};

}  // namespace korvane::platform
