#include "platform/cancel.h"

namespace korvane::platform {
namespace {

thread_local const CancelToken* currentStop = nullptr;

}  // namespace

const CancelToken& threadStop() {
  // Never destroyed: detached threads may still ask for it while the process
  // exits.
  static const CancelToken& never = *new CancelToken;
  return currentStop ? *currentStop : never;
}

ScopedThreadStop::ScopedThreadStop(CancelToken token)
    : token_(std::move(token)), saved_(currentStop) {
  currentStop = &token_;
}

ScopedThreadStop::~ScopedThreadStop() { currentStop = saved_; }

bool isStopped(const Error& e) { return e.has<Stopped>(); }

}  // namespace korvane::platform
