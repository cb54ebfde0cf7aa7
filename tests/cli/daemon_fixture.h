// The daemon command run in-process against the server double until a
// condition holds, then ended with SIGTERM. SIGINT and SIGTERM stay blocked
// on the test's threads so only the daemon's signal wait takes them; the
// daemon joins its discovery worker as it ends, and the prepare queue is
// waited for before the working directory goes; heartbeats come every 200 ms instead of at the server's interval. The
// test runs the target installers it wants, as main would.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/discovery_loop.h"
#include "agent/prepare_queue.h"
#include "cli/cli_fixture.h"
#include "platform/hook.h"
#include "support/fake_clock.h"
#include "support/mirvo/mirvo_double.h"
#include "support/wait_until.h"

namespace korvane::cli::testing {

// One of the installers main calls (nginx::installNginxOperations, ...).
using Installer = void (*)();

class DaemonTest : public CliTest {
 protected:
  // Blocked before any other part of the test starts a thread, which would
  // inherit an open mask and take the daemon's SIGTERM.
  DaemonTest() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &savedMask_);
    clock_.wait = [](const platform::CancelToken& t, platform::SteadyDuration until) {
      return t.waitFor(std::min<platform::SteadyDuration>(until, std::chrono::milliseconds(200)));
    };
  }
  ~DaemonTest() override { pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr); }
  void TearDown() override {
    agent::processPrepareQueue().waitIdle();
    server_.reset();
    CliTest::TearDown();
  }

  // Runs the installers in order; what they installed is put back when the test ends.
  void install(std::vector<Installer> installers) {
    installed_.emplace([&] {
      for (auto run : installers) run();
    });
  }

  // Starts the server double with key "kid" and writes the configuration:
  // approval mode "auto", the server's section, then more.
  void startServer(const std::string& more = "") {
    auto started = korvane::testing::MirvoDouble::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    server_->addKey("kid", "ksecret");
    std::ofstream(path(config::kConfigFile)) << "approval_mode = auto\n[third.mirvo]\napi_url = " << server_->url()
                                             << "\nkey_id = kid\nkey_secret = ksecret\n"
                                             << more;
  }

  void runDaemonUntil(const std::function<bool()>& done) {
    std::thread stopper([&] {
      korvane::testing::waitUntil(done, std::chrono::seconds(60), std::chrono::milliseconds(50));
      ::kill(::getpid(), SIGTERM);
    });
    auto r = execute({"daemon"});
    stopper.join();
    EXPECT_TRUE(r.status);
  }

  std::unique_ptr<korvane::testing::MirvoDouble> server_;
  korvane::testing::FakeClock clock_;

 private:
  sigset_t savedMask_;
  std::optional<platform::ScopedInstall> installed_;
};

}  // namespace korvane::cli::testing
