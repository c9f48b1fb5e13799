// The system proxy's backup and the kioslaverc edit. Input: a backup file, NUL, a kioslaverc.
// - A GSettings part that decodes encodes and decodes to the same values, within the ranges
//   GSettings accepts.
// - A decodable kioslaverc part restores without throwing, and the file then holds its values.
// - Pointing kioslaverc at our listener and restoring what was saved before (through the
//   backup's JSON text, as a crash in between would) gives the file back byte for byte.
// - An address that parses formats back to itself, and KDE's proxy value reads back to it.
#include "base/json_util.h"
#include "fuzz_support.h"
#include "platform/linux/kconfig_file.h"
#include "platform/linux/system_proxy_internal.h"

using namespace lodestel;
using namespace lodestel::platform;
using namespace lodestel::platform::internal;

namespace {

constexpr std::string_view kGroup = "Proxy Settings";
constexpr std::string_view kKeys[] = {"ProxyType", "httpProxy", "httpsProxy", "NoProxyFor",
                                      "ReversedException"};

bool PlainHost(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

void CheckGSettingsPart(const json& backup) {
  auto v = DecodeGSettingsBackup(backup);
  if (!v) return;
  const std::string text = backup.dump(-1, ' ', false, json::error_handler_t::replace);
  FUZZ_CHECK(v->mode == "none" || v->mode == "manual" || v->mode == "auto", text);
  FUZZ_CHECK(v->http_port >= 0 && v->http_port <= 65535, text);
  FUZZ_CHECK(v->https_port >= 0 && v->https_port <= 65535, text);
  ordered_json again;
  EncodeGSettingsBackup(*v, again);
  auto back = DecodeGSettingsBackup(json::parse(EncodeJson(again)));
  FUZZ_CHECK(back.has_value(), text);
  // Strings that are not UTF-8 are replaced when the backup is written.
  if (IsValidUtf8(text)) FUZZ_CHECK(*back == *v, text);
}

void CheckKioRestore(const json& backup, std::string_view kio) {
  auto it = backup.find("kioslaverc");
  if (it == backup.end() || !KioPartDecodable(*it)) return;
  KConfigFile config(kio);
  (void)RestoreKioPart(config, *it);
  for (auto key : kKeys) {
    auto saved = it->find(key);
    auto now = config.Get(kGroup, key);
    if (saved == it->end() || saved->is_null()) {
      FUZZ_CHECK(!now.has_value(), key);
    } else {
      const auto& value = saved->get_ref<const std::string&>();
      // A line break in a value starts a new line of the file.
      if (value.find('\n') != std::string::npos) continue;
      FUZZ_CHECK(now && *now == value, key);
    }
  }
}

void CheckKioUndo(std::string_view kio, int port) {
  if (!IsValidUtf8(kio)) return;  // the backup's JSON text carries UTF-8 only
  KConfigFile config(kio);
  const std::string saved_text = EncodeJson(SaveKioPart(config, true));
  const HostPort own{"127.0.0.1", port};
  ApplyKioProxy(config, own);
  FUZZ_CHECK(config.Get(kGroup, "ProxyType") == std::optional<std::string>("1"), kio);
  auto http = config.Get(kGroup, "httpProxy");
  FUZZ_CHECK(http && ParseKioProxy(*http) == own, kio);
  const json saved = json::parse(saved_text);
  FUZZ_CHECK(KioPartDecodable(saved), saved_text);
  FUZZ_CHECK(RestoreKioPart(config, saved), saved_text);
  FUZZ_CHECK(config.Text() == kio, config.Text());
}

void CheckAddress(std::string_view address) {
  auto hp = ParseAddress(address);
  if (!hp) return;
  FUZZ_CHECK(hp->port >= 1 && hp->port <= 65535, address);
  const bool v6 = hp->host.find(':') != std::string::npos;
  const std::string formatted =
      (v6 ? "[" + hp->host + "]" : hp->host) + ":" + std::to_string(hp->port);
  FUZZ_CHECK(ParseAddress(formatted) == hp, formatted);
  if (PlainHost(hp->host)) {
    const std::string kde = KioProxyValue(*hp);
    FUZZ_CHECK(ParseKioProxy(kde) == hp, kde);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 2);
  const std::string_view backup_text = fields[0];
  const std::string_view kio = fields.size() > 1 ? std::string_view(fields[1]) : "";

  const json backup = ParseJsonLenient(backup_text);
  if (backup.is_object()) {
    CheckGSettingsPart(backup);
    CheckKioRestore(backup, kio);
  }
  const int port = 1 + static_cast<int>(size % 65535);
  CheckKioUndo(kio, port);
  CheckAddress(backup_text);
  if (auto hp = ParseKioProxy(kio)) FUZZ_CHECK(hp->port >= 1 && hp->port <= 65535, kio);
  return 0;
}
