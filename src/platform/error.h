// The one error type of the code base: a message, optional causes, and an
// optional typed detail that callers can look for anywhere in the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::platform {

// Base of every typed error detail (a reason code, a system error number...).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// An operating-system error. `code` is errno on POSIX.
struct SysError : ErrorDetail {
  explicit SysError(int c) : code(c) {}
  int code;
};

class Error {
 public:
  // A leaf error with this text.
  explicit Error(std::string message);

  // "prefix: cause"; the cause stays reachable through causes() and find().
  static Error wrap(std::string prefix, Error cause);
  // before + cause + after, for texts whose separator is not ": " (such as
  // a full-width colon); the cause stays reachable.
  static Error wrapIn(std::string before, Error cause, std::string_view after = {});
  // Several causes, their texts joined by newlines.
  static Error join(std::vector<Error> causes);
  // A typed error. With a cause and a non-empty message the text is
  // "message: cause"; with a cause and an empty message it is the cause's.
  template <class D>
  static Error typed(D detail, std::string message) {
    return Error(std::make_shared<D>(std::move(detail)), std::move(message), {});
  }
  template <class D>
  static Error typed(D detail, std::string message, Error cause) {
    return Error(std::make_shared<D>(std::move(detail)), std::move(message),
                 {std::move(cause)});
  }
  // An errno failure: "what: strerror".
  static Error sys(int code, std::string_view what);

  const std::string& text() const { return node_->text; }
  const std::vector<Error>& causes() const { return node_->causes; }
  // The message of this level alone, without the causes.
  const std::string& message() const { return node_->message; }

  // The first detail of type D in a depth-first walk of the chain. The
  // detail lives as long as the error, so a temporary is refused: bind it
  // to a name first.
  template <class D>
  const D* find() const& {
    if (auto* d = dynamic_cast<const D*>(node_->detail.get())) return d;
    for (const auto& c : node_->causes)
      if (auto* d = c.find<D>()) return d;
    return nullptr;
  }
  template <class D>
  const D* find() const&& = delete;
  template <class D>
  bool has() const& { return find<D>() != nullptr; }
  template <class D>
  bool has() const&& = delete;

 private:
  struct Node {
    std::shared_ptr<const ErrorDetail> detail;
    std::string message;
    std::vector<Error> causes;
    std::string text;
  };
  Error(std::shared_ptr<const ErrorDetail> detail, std::string message,
        std::vector<Error> causes);
  std::shared_ptr<const Node> node_;
};

// True when the chain holds the system's "no such file" error.
bool isNotFound(const Error& e);
// The errno of the first system error in the chain, or 0.
int sysCode(const Error& e);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string prefix, Error cause) {
  return std::unexpected(Error::wrap(std::move(prefix), std::move(cause)));
}
inline std::unexpected<Error> failSys(int code, std::string_view what) {
  return std::unexpected(Error::sys(code, what));
}

}  // namespace korvane::platform

namespace korvane {
using platform::Error;
using platform::Result;
using platform::Status;
using platform::fail;
using platform::failWrap;
using platform::failSys;
}  // namespace korvane
