#include "shell/gtk/ui_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace lodestel::shell {

namespace {

std::atomic<std::thread::id> g_ui_thread{};

}  // namespace

void MarkUiThread() { g_ui_thread.store(std::this_thread::get_id()); }

bool OnUiThread() { return g_ui_thread.load() == std::this_thread::get_id(); }

void RunOnUi(std::function<void()> fn) {
  if (OnUiThread()) {
    fn();
    return;
  }
  // g_main_context_invoke would run `fn` right here whenever this thread can acquire the
  // context, which it can whenever the loop is not running: queue a source instead.
  auto* f = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace lodestel::shell
