// RunOnUi from other threads always lands on the user-interface thread: before its loop has
// ever run, while it runs, and after it returned, which is when GLib's own invoke would run the
// function on the caller.
#include "shell/gtk/ui_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace lodestel::shell {
namespace {

// Iterates the default context on this thread until `done` or nothing is pending any more.
void Drain(const std::atomic<bool>& done) {
  for (int i = 0; i < 10000 && !done.load(); ++i) g_main_context_iteration(nullptr, FALSE);
}

std::thread::id PostFromWorker(std::atomic<bool>& ran, std::atomic<bool>& ran_inline) {
  std::thread::id where{};
  std::thread worker([&] {
    RunOnUi([&] {
      where = std::this_thread::get_id();
      ran.store(true);
    });
    // Nothing iterates the context while this worker waits here.
    ran_inline.store(ran.load());
  });
  worker.join();
  Drain(ran);
  return where;
}

TEST(UiThread, WorkFromOtherThreadsRunsOnTheUiThreadOnly) {
  MarkUiThread();
  const auto ui = std::this_thread::get_id();

  // Before any loop ran (a second launch or an auto-connect during start-up).
  {
    std::atomic<bool> ran{false}, ran_inline{false};
    EXPECT_EQ(PostFromWorker(ran, ran_inline), ui);
    EXPECT_FALSE(ran_inline.load());
    EXPECT_TRUE(ran.load());
  }

  // While the loop runs.
  {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread::id where{};
    std::thread worker([&] {
      RunOnUi([&] {
        where = std::this_thread::get_id();
        g_main_loop_quit(loop);
      });
    });
    g_main_loop_run(loop);
    worker.join();
    g_main_loop_unref(loop);
    EXPECT_EQ(where, ui);
  }

  // After the loop returned (request workers finishing at quit).
  {
    std::atomic<bool> ran{false}, ran_inline{false};
    EXPECT_EQ(PostFromWorker(ran, ran_inline), ui);
    EXPECT_FALSE(ran_inline.load());
  }

  // On the user-interface thread itself it runs at once.
  bool now = false;
  RunOnUi([&] { now = true; });
  EXPECT_TRUE(now);
  EXPECT_TRUE(OnUiThread());
}

}  // namespace
}  // namespace lodestel::shell
