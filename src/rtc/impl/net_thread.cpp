/*
 * Provides the process-wide network thread: one GLib main loop on a private context, started by
 * the first Get() and never stopped. Post and AddTimeout hand functions to that loop, which owns
 * them until they are done or removed. While SCTP has users, one shared tick drives usrsctp's
 * timers.
 */
#include "rtc/impl/net_thread.h"

#include <usrsctp.h>

#include <memory>

#include "rtc/constants.h"
#include "rtc/impl/sctp.h"

namespace tovi::rtc::impl {
namespace {

gboolean runPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void freePosted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

gboolean runTimeout(gpointer data) {
  return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void freeTimeout(gpointer data) {
  delete static_cast<std::function<bool()>*>(data);
}

}  // namespace

NetThread& NetThread::Get() {
  // Leaked on purpose: agents and associations may outlive static destructors at exit.
  static NetThread* t = new NetThread();
  return *t;
}

NetThread::NetThread() {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::promise<void> started;
  thread_ = std::thread([this, &started] {
    // Makes GLib deliver the results of asynchronous calls started on this thread, such as closing
    // an ICE agent, to this loop.
    g_main_context_push_thread_default(ctx_);
    id_ = std::this_thread::get_id();
    InitSctpOnce();
    started.set_value();
    g_main_loop_run(loop_);
  });
  // Waiting here ensures that id_ and usrsctp are set up before the first caller of Get() goes on.
  started.get_future().wait();
  thread_.detach();
}

void NetThread::Post(std::function<void()> fn) {
  GSource* src = g_idle_source_new();
  // Idle sources start with a lower priority, at which steady socket traffic could hold posted
  // work back.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, runPosted, new std::function<void()>(std::move(fn)), freePosted);
  g_source_attach(src, ctx_);
  g_source_unref(src);
}

guint NetThread::AddTimeout(guint ms, std::function<bool()> fn) {
  GSource* src = g_timeout_source_new(ms);
  g_source_set_callback(src, runTimeout, new std::function<bool()>(std::move(fn)), freeTimeout);
  guint id = g_source_attach(src, ctx_);
  g_source_unref(src);
  return id;
}

void NetThread::RemoveSource(guint id) {
  // GLib source ids are never 0, so 0 can stand for "no timer".
  if (id == 0) return;
  if (GSource* s = g_main_context_find_source_by_id(ctx_, id)) g_source_destroy(s);
}

void NetThread::RetainSctp() {
  if (sctpUsers_++ > 0) return;
  lastTick_ = g_get_monotonic_time();
  sctpTick_ = AddTimeout(static_cast<guint>(kSctpTimerTick.count()), [this] {
    gint64 now = g_get_monotonic_time();
    auto elapsedMs = static_cast<std::uint32_t>((now - lastTick_) / 1000);
    if (elapsedMs > 0) {
      // Only whole milliseconds are used up: after 10700 us, usrsctp gets 10 ms and the other 700
      // us count towards the next tick, so its clock does not fall behind.
      lastTick_ += static_cast<gint64>(elapsedMs) * 1000;
      usrsctp_handle_timers(elapsedMs);
    }
    return true;
  });
}

void NetThread::ReleaseSctp() {
  if (--sctpUsers_ > 0) return;
  // Every association ends in an abort (after its shutdown, if any), so none is left with
  // timers: an idle process stops waking up 100 times a second.
  RemoveSource(sctpTick_);
  sctpTick_ = 0;
}

}  // namespace tovi::rtc::impl
