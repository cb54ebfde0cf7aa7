/*
 * Forwards POST requests to a fixed loopback port after noting their request lines. start
 * registers the handler and launches the server thread; the handler then appends to lines_ under
 * mu_, rewrites the target and headers, and copies the upstream's answer back. requestLines may be
 * called while requests are still arriving.
 */
#include "support/mirvo/logging_proxy.h"

#include <httplib.h>

#include <cctype>
#include <string_view>

namespace korvane::testing {
namespace {

// "http://host:port/path?q" -> "/path?q"; an origin-form target stays.
std::string originForm(std::string_view target) {
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::string(target);
  auto slash = target.find('/', scheme + 3);
  return slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
}

// Picks out headers that concern only the client's connection to the proxy, or the body framing,
// which the upstream client sets anew. Names are compared in lower case.
bool isHopByHop(const std::string& name) {
  std::string lower;
  for (unsigned char c : name) lower += static_cast<char>(std::tolower(c));
  for (const char* hop : {"connection", "proxy-connection", "keep-alive", "content-length",
                          "transfer-encoding", "proxy-authorization"})
    if (lower == hop) return true;
  return false;
}

}  // namespace

Result<std::unique_ptr<LoggingProxy>> LoggingProxy::start(int upstreamPort) {
  std::unique_ptr<LoggingProxy> p(new LoggingProxy());
  p->upstreamPort_ = upstreamPort;
  p->server_ = std::make_unique<httplib::Server>();
  p->server_->Post(".*", [raw = p.get()](const httplib::Request& req, httplib::Response& res) {
    {
      // Recorded before forwarding, so a request that ends in 502 is listed too.
      std::lock_guard lock(raw->mu_);
      raw->lines_.push_back(req.method + " " + req.target + " " + req.version);
    }
    httplib::Headers headers;
    for (const auto& [name, value] : req.headers)
      if (!isHopByHop(name)) headers.emplace(name, value);
    httplib::Client upstream("127.0.0.1", raw->upstreamPort_);
    auto answer = upstream.Post(originForm(req.target), headers, req.body,
                                req.get_header_value("Content-Type"));
    if (!answer) {
      res.status = 502;
      res.set_content("upstream unreachable", "text/plain");
      return;
    }
    // Only status, body and content type travel back; other upstream headers are dropped.
    res.status = answer->status;
    res.set_content(answer->body, answer->get_header_value("Content-Type"));
  });
  auto bound = p->thread_.start(*p->server_, 0);
  if (!bound) return fail(std::move(bound.error()));
  p->port_ = *bound;
  return p;
}

// The handler holds a raw pointer to this object, so the server stops before any member goes away.
LoggingProxy::~LoggingProxy() { thread_.stop(); }

std::string LoggingProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> LoggingProxy::requestLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace korvane::testing
