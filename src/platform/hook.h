// A replaceable operation: a module-level function reference set once to its
// default, which a test can swap for the length of a scope.
#pragma once

#include <functional>
#include <utility>

namespace korvane::platform {

template <class Sig>
class Hook;

template <class R, class... A>
class Hook<R(A...)> {
 public:
  using Fn = std::function<R(A...)>;
  explicit Hook(Fn def) : fn_(std::move(def)) {}
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  R operator()(A... args) const { return fn_(std::forward<A>(args)...); }

  // Restores the previous function when it goes out of scope.
  class [[nodiscard]] Override {
   public:
    Override(Hook& h, Fn f) : hook_(&h), saved_(std::exchange(h.fn_, std::move(f))) {}
    Override(Override&& o) noexcept
        : hook_(std::exchange(o.hook_, nullptr)), saved_(std::move(o.saved_)) {}
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;
    Override& operator=(Override&&) = delete;
    ~Override() {
      if (hook_) hook_->fn_ = std::move(saved_);
    }

   private:
    Hook* hook_;
    Fn saved_;
  };

  Override override(Fn f) { return Override(*this, std::move(f)); }

 private:
  Fn fn_;
};

}  // namespace korvane::platform
