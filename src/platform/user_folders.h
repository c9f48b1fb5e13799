// platform: the user's own folders, for files the user asked the program to save.
#pragma once

#include <filesystem>

namespace lodestel::platform {

// Where downloads go by the desktop's rules (Linux: XDG_DOWNLOAD_DIR of user-dirs.dirs; Windows:
// %USERPROFILE%\Downloads), else the home folder; empty when neither is known.
std::filesystem::path DownloadsDir();

}  // namespace lodestel::platform
