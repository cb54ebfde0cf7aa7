/*
 * Binds in the calling thread, so a taken port is reported at once, then accepts connections in a
 * second thread that stop() ends and joins. The server is only borrowed and must outlive that
 * thread.
 */
#include "support/mirvo/server_thread.h"

#include <httplib.h>

#include <chrono>

namespace korvane::testing {

ServerThread::~ServerThread() { stop(); }

Result<int> ServerThread::start(httplib::Server& server, int port) {
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                        : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  server_ = &server;
  // The thread shares ownership of this flag, which lets start() notice a listen call that
  // returned before is_running() was seen true.
  ended_ = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([&server, ended = ended_] {
    server.listen_after_bind();
    *ended = true;
  });
  // stop() before the accept loop runs would be lost, so wait for it.
  while (!server.is_running() && !*ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (*ended_) {
    thread_.join();
    server_ = nullptr;
    return fail("server on 127.0.0.1:" + std::to_string(bound) + " ended at once");
  }
  return bound;
}

void ServerThread::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_ = nullptr;
}

}  // namespace korvane::testing
