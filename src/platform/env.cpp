/*
 * Holds the process-wide Env pointer, first set to defaultEnv(); ScopedEnv exchanges it and
 * restores the saved one, so scopes must nest.
 */
#include "platform/env.h"

#include <atomic>

namespace korvane::platform {
namespace {

std::atomic<Env*>& current() {
  static std::atomic<Env*> e{&defaultEnv()};
  return e;
}

}  // namespace

Env& env() { return *current().load(); }

ScopedEnv::ScopedEnv(Env& e) : saved_(current().exchange(&e)) {}
ScopedEnv::~ScopedEnv() { current().store(saved_); }

bool isNotRegularFile(const Error& e) { return e.has<NotRegularFile>(); }

}  // namespace korvane::platform
