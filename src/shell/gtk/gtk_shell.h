// shell: the GTK3 + WebKitGTK 4.1 + AppIndicator implementation of DesktopShell.
#pragma once

#include <memory>
#include <string_view>

#include "shell/desktop_shell.h"

namespace lodestel::shell {

// The scheme and host the pages are served from: "lodestel://app/".
inline constexpr std::string_view kAppScheme = "lodestel";
inline constexpr std::string_view kAppOrigin = "lodestel://app";

// The CSS custom property by which the page marks where a press moves the frameless window:
// "drag" on a region (inherited by its children), "no-drag" to exempt a child.
inline constexpr std::string_view kDragProperty = "--lodestel-app-region";

std::unique_ptr<DesktopShell> NewGtkDesktopShell();

}  // namespace lodestel::shell
