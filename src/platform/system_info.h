// platform: which operating system the program runs on, so the pages can name it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lodestel::platform {

inline constexpr std::string_view kSystemLinux = "linux";
inline constexpr std::string_view kSystemWindows = "windows";
// What a Linux system is called when it does not say.
inline constexpr std::string_view kGenericLinuxName = "Linux";

struct SystemInfo {
  std::string kind;  // kSystemLinux or kSystemWindows
  std::string name;  // the system's own name for itself, for display
  bool operator==(const SystemInfo&) const = default;
};

// The running system, read once and remembered. Linux: the pretty name from os-release.
// Windows: "Windows". Never fails.
const SystemInfo& CurrentSystem();

// One value of an os-release text (shell-style KEY=value lines, values possibly quoted);
// nullopt when the key is absent.
std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key);

// Linux under `root`: <root>/etc/os-release, else <root>/usr/lib/os-release; PRETTY_NAME, else
// NAME, else "Linux".
SystemInfo LinuxSystemFromRoot(const std::filesystem::path& root);

}  // namespace lodestel::platform
