// The autostart entry's Exec line: for any absolute path, the entry read back the way a desktop
// reads it (key file, field codes, shell-style quoting) runs exactly that path with
// "--minimized".
#include <glib.h>

#include "fuzz_support.h"
#include "platform/autostart.h"
#include "platform/linux/autostart_internal.h"

using namespace lodestel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path(fuzz::AsText(data, size));
  if (path.find('\0') != std::string::npos) return 0;  // no path holds one
  path.insert(path.begin(), '/');
  // A key file is UTF-8 text; the path is written as it is, so only such paths can be read
  // back.
  if (!fuzz::IsValidUtf8(path)) return 0;

  const std::string entry =
      "[Desktop Entry]\nType=Application\nExec=" +
      platform::internal::EscapeKeyFileValue(platform::AutostartExecLine(path)) + "\n";
  GKeyFile* kf = g_key_file_new();
  GError* err = nullptr;
  const bool loaded =
      g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, &err);
  FUZZ_CHECK(loaded, entry);
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
  FUZZ_CHECK(exec != nullptr, entry);
  // Field codes are expanded before the quoting is read: "%%" is a literal "%".
  std::string expanded;
  for (const char* p = exec; *p; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      expanded += '%';
      ++p;
    } else {
      expanded += *p;
    }
  }
  gint argc = 0;
  gchar** argv = nullptr;
  const bool parsed = g_shell_parse_argv(expanded.c_str(), &argc, &argv, &err);
  FUZZ_CHECK(parsed, expanded);
  FUZZ_CHECK(argc == 2 && path == argv[0] && std::string(argv[1]) == "--minimized", expanded);
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(kf);
  return 0;
}
