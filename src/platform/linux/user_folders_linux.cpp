/*
 * Returns the user's Downloads folder from GLib's XDG lookup, or the home folder when that lookup
 * is unset or empty.
 */
#include <glib.h>

#include "platform/linux/xdg_dirs.h"
#include "platform/user_folders.h"

namespace lodestel::platform {

std::filesystem::path DownloadsDir() {
  if (const gchar* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d != nullptr && *d) {
    return std::filesystem::path(d);
  }
  return std::filesystem::path(HomeDir());
}

}  // namespace lodestel::platform
