#include <glib.h>

#include "base/strings.h"
#include "platform/link_opener.h"
#include "platform/linux/gobject_ptr.h"

namespace lodestel::platform {

Status OpenLink(std::string_view url, const std::string& opener) {
  if (!StartsWith(url, "https://") && !StartsWith(url, "http://")) {
    return Fail("winsys: open link: unsupported url scheme");
  }
  std::string link(url);
  std::string program = opener.empty() ? "xdg-open" : opener;
  gchar* argv[] = {program.data(), link.data(), nullptr};
  GError* raw = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate child that
  // exits at once, so nothing is left to reap; the descriptors of this process are not inherited.
  gboolean ok =
      g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &raw);
  GErrorPtr err(raw);
  if (!ok) {
    return Fail(StrFormat("winsys: open link: %s", err ? err->message : "spawn failed"));
  }
  return Ok();
}

}  // namespace lodestel::platform
