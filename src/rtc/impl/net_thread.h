// The process-wide network thread: one GLib main context that runs every libnice agent,
// every DTLS session and usrsctp (started without threads of its own, its timers driven
// from here). Everything those libraries do happens on this thread, so they need no locks.
#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <thread>
#include <type_traits>

namespace tovi::rtc::impl {

class NetThread {
 public:
  // Started on first use, kept for the life of the process.
  static NetThread& Get();

  GMainContext* context() const { return ctx_; }
  bool IsCurrent() const { return std::this_thread::get_id() == id_; }

  // Runs `fn` on the thread soon; never runs it inline.
  void Post(std::function<void()> fn);

  // Runs `fn` on the thread and waits for its result; inline when already on the thread.
  template <class F>
  auto Call(F&& fn) -> std::invoke_result_t<F> {
    if (IsCurrent()) return fn();
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto fut = task.get_future();
    Post([&task] { task(); });
    return fut.get();
  }

  // A GLib timeout on the thread's context; returns its source id (0 never). `fn` returns
  // true to keep repeating. Must be called on the thread.
  guint AddTimeout(guint ms, std::function<bool()> fn);
  void RemoveSource(guint id);

  // usrsctp's timer tick runs while at least one association exists.
  void RetainSctp();
  void ReleaseSctp();

 private:
  NetThread();
  void run();

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread::id id_;
  int sctpUsers_ = 0;  // thread-confined
  guint sctpTick_ = 0;
  gint64 lastTick_ = 0;
};

}  // namespace tovi::rtc::impl
