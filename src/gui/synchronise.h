// Hands work to the window thread. Functions handed over run there in the
// order they were handed over; one whose context widget is gone by then is
// dropped.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <functional>
#include <thread>
#include <utility>

namespace korvane::gui {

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

// Runs work on a thread of its own and hands its result to done on the
// window thread, unless context has gone by then. Call on the window thread.
template <class Work, class Done>
void runInBackground(QObject* context, Work work, Done done) {
  auto sync = synchroniser(context);
  std::thread([sync, work = std::move(work), done = std::move(done)]() mutable {
    auto result = work();
    sync([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }).detach();
}

}  // namespace korvane::gui
