// shell (GTK): the one thread that may touch GTK and WebKit, and how other threads reach it.
#pragma once

#include <functional>

namespace lodestel::shell {

// Makes the calling thread the user-interface thread: the one that runs the default main
// context's loop.
void MarkUiThread();
// Whether the calling thread is the user-interface thread.
bool OnUiThread();

// Runs `fn` on the user-interface thread: at once when called there, otherwise queued on the
// default main context, where it runs the next time that thread iterates it (before the loop
// starts and after it returned too). Never runs `fn` on the calling thread otherwise, even when
// no loop runs at the moment.
void RunOnUi(std::function<void()> fn);

}  // namespace lodestel::shell
