// A replaceable operation: a function reference set once to its default,
// which a target's installer may replace at start-up and a test may swap for
// the length of a scope. Calls and swaps may happen on different threads: a
// call runs the function that was current when it began.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace korvane::platform {

// What every hook shares whatever its signature: each live hook is listed,
// so a test run can tell whether one was left changed.
class HookBase {
 public:
  HookBase(const HookBase&) = delete;
  HookBase& operator=(const HookBase&) = delete;

  // Which function a hook was installed with and which overrides sit on it,
  // innermost last. Two equal states call the same function.
  struct State {
    const void* installed = nullptr;
    std::vector<uint64_t> overrides;
    bool operator==(const State&) const = default;
  };
  virtual State state() const = 0;
  // The state of a hook nobody has installed into or overridden.
  virtual State pristine() const = 0;
  // Where the hook is declared ("file:line").
  std::string where() const;

  // Every hook alive now.
  static std::vector<const HookBase*> all();

 protected:
  explicit HookBase(std::source_location where);
  ~HookBase();

  static uint64_t nextOverrideId();
  // Hands an install's undo to the ScopedInstall running now, if any.
  static void recordInstall(std::function<void()> undo);

 private:
  std::source_location where_;
};

template <class Sig>
class Hook;

template <class R, class... A>
class Hook<R(A...)> final : public HookBase {
 public:
  using Fn = std::function<R(A...)>;
  explicit Hook(Fn def, std::source_location where = std::source_location::current())
      : HookBase(where),
        default_(std::make_shared<const Fn>(std::move(def))),
        installed_(default_),
        current_(default_) {}

  R operator()(A... args) const {
    auto fn = current();
    return (*fn)(std::forward<A>(args)...);
  }

  // For an installer, once at start-up before any thread starts. Under a
  // ScopedInstall (tests) the previous function comes back when it ends.
  void install(Fn f) {
    auto previous = setInstalled(std::make_shared<const Fn>(std::move(f)));
    recordInstall([this, previous = std::move(previous)]() mutable { setInstalled(std::move(previous)); });
  }

  // Puts its function over the hook's for as long as it lives. Overrides
  // nest: ending one removes just its own function, in whatever order they
  // end, so the hook calls the innermost override still alive, else the
  // installed function.
  class [[nodiscard]] Override {
   public:
    Override(Hook& h, Fn f) : hook_(&h), id_(nextOverrideId()) {
      h.push(id_, std::make_shared<const Fn>(std::move(f)));
    }
    Override(Override&& o) noexcept : hook_(std::exchange(o.hook_, nullptr)), id_(o.id_) {}
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;
    Override& operator=(Override&&) = delete;
    ~Override() {
      if (hook_) hook_->remove(id_);
    }

   private:
    Hook* hook_;
    uint64_t id_;
  };

  Override override(Fn f) { return Override(*this, std::move(f)); }

  State state() const override {
    std::lock_guard lock(mu_);
    State s{installed_.get(), {}};
    for (const auto& layer : overrides_) s.overrides.push_back(layer.id);
    return s;
  }
  State pristine() const override { return State{default_.get(), {}}; }

 private:
  struct Layer {
    uint64_t id;
    std::shared_ptr<const Fn> fn;
  };

  std::shared_ptr<const Fn> current() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  std::shared_ptr<const Fn> setInstalled(std::shared_ptr<const Fn> next) {
    std::lock_guard lock(mu_);
    auto previous = std::exchange(installed_, std::move(next));
    refresh();
    return previous;
  }
  void push(uint64_t id, std::shared_ptr<const Fn> fn) {
    std::lock_guard lock(mu_);
    overrides_.push_back(Layer{id, std::move(fn)});
    refresh();
  }
  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(overrides_, [id](const Layer& l) { return l.id == id; });
    refresh();
  }
  void refresh() { current_ = overrides_.empty() ? installed_ : overrides_.back().fn; }

  mutable std::mutex mu_;
  const std::shared_ptr<const Fn> default_;
  std::shared_ptr<const Fn> installed_;
  std::vector<Layer> overrides_;
  std::shared_ptr<const Fn> current_;
};

// Runs installers and, when it ends, puts back every function they
// installed (tests; `main` calls its installers once and keeps them).
class [[nodiscard]] ScopedInstall {
 public:
  template <class... Installer>
  explicit ScopedInstall(Installer&&... installers) {
    Recording recording(undo_);
    (installers(), ...);
  }
  ~ScopedInstall();
  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;

 private:
  // Collects the undo of every install while it lives.
  class Recording {
   public:
    explicit Recording(std::vector<std::function<void()>>& undo);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

   private:
    std::vector<std::function<void()>>* outer_;
  };

  std::vector<std::function<void()>> undo_;
};

}  // namespace korvane::platform
