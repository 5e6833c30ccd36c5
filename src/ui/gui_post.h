// gui_post.h - handing work to the GUI thread.
//
// Worker threads never touch a widget: they post a function to an object that
// lives on the GUI thread, which runs it from its event loop. Values cross by
// copy. A function posted to an object that is destroyed before it runs is
// dropped.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <utility>

namespace gui {

/// Runs `function` on `context`'s thread from its event loop; returns at once.
template <typename Function>
void Post(QObject* context, Function&& function) {
  QMetaObject::invokeMethod(context, std::forward<Function>(function), Qt::QueuedConnection);
}

/// Runs `function` on `context`'s thread and waits until it has run (at once
/// when called on that thread). Gives up waiting when `abandon` turns true (the
/// event loop has ended and will never run it). An exception the function
/// throws is thrown again here.
template <typename Function>
void Call(QObject* context, Function function, const std::atomic<bool>& abandon) {
  if (QThread::currentThread() == context->thread()) {
    function();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  Post(context, [function = std::move(function), done]() mutable {
    try {
      function();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (abandon) return;
  }
  finished.get();
}

}  // namespace gui
