// Whether the certificate list is set up ("is_init" is "1"), and the guard
// that the renewals and the cron job pass first.
#pragma once

#include "platform/hook.h"

namespace korvane::certlist {

bool checkInit();

// The console set-up flow (InitConfigFlow); tests stand in for it.
extern platform::Hook<void()> initConfigFlowFunc;

enum class Guard { Ready, NotSetUp };
// Set up: Ready. Otherwise with exitIfNot it prints the not-set-up line and
// answers NotSetUp (the caller ends the process with status 0); without it
// it runs the set-up flow and answers Ready.
Guard InitGuide(bool exitIfNot);

}  // namespace korvane::certlist
