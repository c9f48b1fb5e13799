#include "platform/linux/gsettings_owner.h"

#include <optional>

namespace lodestel::platform {

std::shared_ptr<GSettingsOwner> GSettingsOwner::Acquire() {
  static std::mutex mu;
  static std::weak_ptr<GSettingsOwner> current;
  std::lock_guard lock(mu);
  if (auto owner = current.lock()) return owner;
  std::shared_ptr<GSettingsOwner> owner(new GSettingsOwner());
  current = owner;
  return owner;
}

GSettingsOwner::GSettingsOwner() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] { Main(started); });
  ready.wait();
}

GSettingsOwner::~GSettingsOwner() {
  // Queued behind any work still pending, so the loop quits once everything ran.
  Run([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void GSettingsOwner::Main(std::promise<void>& started) {
  g_main_context_push_thread_default(ctx_);
  thread_id_ = std::this_thread::get_id();
  started.set_value();
  g_main_loop_run(loop_);
  // Change notifications already queued by GLib's own threads hold settings objects: let them go.
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx_);
}

gboolean GSettingsOwner::Drain(gpointer self) {
  auto* me = static_cast<GSettingsOwner*>(self);
  for (;;) {
    Job* job = nullptr;
    {
      std::lock_guard lock(me->mu_);
      if (me->queue_.empty()) break;
      job = me->queue_.front();
      me->queue_.pop_front();
    }
    job->fn();
    job->done.set_value();
  }
  return G_SOURCE_REMOVE;
}

void GSettingsOwner::Run(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == thread_id_) {
    fn();
    return;
  }
  Job job{fn, {}};
  auto done = job.done.get_future();
  {
    std::lock_guard lock(mu_);
    queue_.push_back(&job);
  }
  // One source per job; a source that finds the queue already drained does nothing.
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, &GSettingsOwner::Drain, this, nullptr);
  g_source_attach(source, ctx_);
  g_source_unref(source);
  done.wait();
}

}  // namespace lodestel::platform
