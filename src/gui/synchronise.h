// Hands work to the window thread. Functions handed over run there in the
// order they were handed over; one whose context widget is gone by then is
// dropped.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "platform/cancel.h"

namespace korvane::gui {

// The stop of the work the window runs: a close request (a stop signal)
// cancels it. The close button does not: it waits for the work as before.
platform::CancelToken windowStop();

// Held by a thread for the work it does for the window, so that a close
// request ends the window only once that work has ended.
class WindowWork {
 public:
  WindowWork();  // on the window thread
  // The count drops on the window thread, after what the work handed over.
  ~WindowWork();
  WindowWork(const WindowWork&) = delete;
  WindowWork& operator=(const WindowWork&) = delete;
};

// Call on the window thread to create the guard; the returned function may be
// called from any thread.
inline std::function<void(std::function<void()>)> synchroniser(QObject* context) {
  QPointer<QObject> guard(context);
  QCoreApplication* app = QCoreApplication::instance();
  return [guard, app](std::function<void()> f) {
    QMetaObject::invokeMethod(
        app,
        [guard, f = std::move(f)] {
          if (guard) f();
        },
        Qt::QueuedConnection);
  };
}

// Whether a close request asks the work to stop, or leaves it to finish
// within its own limits (an exchange that must not end halfway).
enum class AtClose { Stop, Finish };

// Runs work on a thread of its own and hands its result to done on the
// window thread, unless context has gone by then. Call on the window thread.
template <class Work, class Done>
void runInBackground(QObject* context, Work work, Done done, AtClose atClose = AtClose::Stop) {
  auto sync = synchroniser(context);
  auto held = std::make_shared<WindowWork>();
  platform::CancelToken stop = atClose == AtClose::Stop ? windowStop() : platform::CancelToken{};
  std::thread([sync, held = std::move(held), stop, work = std::move(work), done = std::move(done)]() mutable {
    auto result = [&] {
      platform::ScopedThreadStop scoped(stop);
      return work();
    }();
    sync([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }).detach();
}

}  // namespace korvane::gui
