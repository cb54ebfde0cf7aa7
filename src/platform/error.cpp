/*
 * Builds error nodes whose full text is composed once, from the message and the texts of the
 * causes. Copies of an Error share one node, which stays unchanged from then on.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace korvane::platform {

Error::Error(std::string message)
    : Error(nullptr, std::move(message), {}) {}

Error::Error(std::shared_ptr<const ErrorDetail> detail, std::string message,
             std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->detail = std::move(detail);
  n->message = std::move(message);
  n->causes = std::move(causes);
  std::string causeText;
  // Message "m" with causes "a" and "b" gives "m: a", a newline, then "b".
  for (size_t i = 0; i < n->causes.size(); ++i) {
    if (i) causeText += "\n";
    causeText += n->causes[i].text();
  }
  if (n->message.empty()) {
    n->text = causeText;
  } else if (n->causes.empty()) {
    n->text = n->message;
  } else {
    n->text = n->message + ": " + causeText;
  }
  node_ = std::move(n);
}

Error Error::wrap(std::string prefix, Error cause) {
  return Error(nullptr, std::move(prefix), {std::move(cause)});
}

Error Error::wrapIn(std::string before, Error cause, std::string_view after) {
  // Composed first, because the moves below empty before and cause.
  std::string text = before + cause.text();
  text += after;
  Error e(nullptr, std::move(before), {std::move(cause)});
  // The node is const, so the text with the caller's own separator goes into a copy that replaces
  // it; detail, message and causes stay.
  auto n = std::make_shared<Node>(*e.node_);
  n->text = std::move(text);
  e.node_ = std::move(n);
  return e;
}

Error Error::join(std::vector<Error> causes) {
  return Error(nullptr, "", std::move(causes));
}

Error Error::sys(int code, std::string_view what) {
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(code);
  return Error(std::make_shared<SysError>(code), std::move(msg), {});
}

int sysCode(const Error& e) {
  auto* s = e.find<SysError>();
  return s ? s->code : 0;
}

bool isNotFound(const Error& e) { return sysCode(e) == ENOENT; }

}  // namespace korvane::platform
