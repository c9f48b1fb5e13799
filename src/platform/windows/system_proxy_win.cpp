// WinProxyManager on Windows: the per-user WinInet settings under HKCU, with the user's previous
// values in proxy_backup.json.
#include <windows.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/strings.h"
#include "platform/mutation.h"
#include "platform/system_proxy.h"
#include "platform/windows/registry.h"
#include "platform/windows/wininet_notify.h"

namespace lodestel::platform {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kInternetSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kProxyEnable = L"ProxyEnable";
constexpr const wchar_t* kProxyServer = L"ProxyServer";
constexpr const wchar_t* kProxyOverride = L"ProxyOverride";
constexpr const char* kBypassList = "localhost;127.*;10.*;192.168.*;<local>";

// The three values this system changes; also the content of the backup file.
struct ProxyValues {
  std::uint32_t enable = 0;
  std::string server;
  std::string override_list;
};

// Missing or unreadable values count as 0 or empty.
ProxyValues ReadValues(HKEY key) {
  ProxyValues v;
  v.enable = ReadDwordValue(key, kProxyEnable).value_or(0);
  v.server = ReadStringValue(key, kProxyServer).value_or("");
  v.override_list = ReadStringValue(key, kProxyOverride).value_or("");
  return v;
}

// Compact, keys in this order.
std::string EncodeBackup(const ProxyValues& v) {
  ordered_json j;
  j["ProxyEnable"] = v.enable;
  j["ProxyServer"] = v.server;
  j["ProxyOverride"] = v.override_list;
  return EncodeJson(j);
}

// A JSON object whose known keys have the right types; a missing key takes the zero value.
std::optional<ProxyValues> DecodeBackup(std::string_view text) {
  json j = ParseJsonLenient(text);
  if (!j.is_object()) return std::nullopt;
  ProxyValues v;
  if (auto it = j.find("ProxyEnable"); it != j.end()) {
    if (!it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
      auto n = it->get<std::uint64_t>();
      if (n > UINT32_MAX) return std::nullopt;
      v.enable = static_cast<std::uint32_t>(n);
    } else if (it->get<std::int64_t>() < 0) {
      return std::nullopt;
    } else {
      v.enable = static_cast<std::uint32_t>(it->get<std::int64_t>());
    }
  }
  for (auto [key, out] :
       {std::pair{"ProxyServer", &v.server}, std::pair{"ProxyOverride", &v.override_list}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return v;
}

// "host:port" or "[v6]:port" with a port of 1 to 65535: what WinInet reads as one proxy for
// every protocol.
bool ValidAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
  } else if (host.find_first_of(":;= \t") != std::string_view::npos) {
    return false;
  }
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  return ec == std::errc() && end == port.data() + port.size() && p >= 1 && p <= 65535;
}

// Proxy off and server cleared; the bypass list stays.
void SwitchOff(HKEY key) {
  (void)WriteDwordValue(key, kProxyEnable, 0);
  (void)WriteStringValue(key, kProxyServer, "");
}

// Written back even when 0 or empty; true when every value was written.
bool WriteValues(HKEY key, const ProxyValues& v) {
  bool ok = WriteDwordValue(key, kProxyEnable, v.enable) == ERROR_SUCCESS;
  ok = WriteStringValue(key, kProxyServer, v.server) == ERROR_SUCCESS && ok;
  ok = WriteStringValue(key, kProxyOverride, v.override_list) == ERROR_SUCCESS && ok;
  return ok;
}

// The proxy is on and names our listener.
bool PointsAt(HKEY key, std::string_view own_address) {
  std::string server = Trim(ReadStringValue(key, kProxyServer).value_or(""));
  return !own_address.empty() && ReadDwordValue(key, kProxyEnable).value_or(0) != 0 &&
         EqualsIgnoreCaseAscii(server, Trim(own_address));
}

}  // namespace

// The registry needs no state of its own.
struct WinProxyManager::Impl {};

WinProxyManager::WinProxyManager(std::string runtime_dir, bool smoke_mode, std::string own_address)
    : runtime_dir_(std::move(runtime_dir)),
      smoke_mode_(smoke_mode),
      own_address_(std::move(own_address)),
      impl_(std::make_unique<Impl>()) {}

WinProxyManager::~WinProxyManager() = default;
WinProxyManager::WinProxyManager(WinProxyManager&&) noexcept = default;
WinProxyManager& WinProxyManager::operator=(WinProxyManager&&) noexcept = default;

std::string_view WinProxyManager::ProxyControl() const { return kProxyControlWindows; }

std::string WinProxyManager::backupPath() const {
  return PathToUtf8(PathFromUtf8(runtime_dir_) / kProxyBackupFileName);
}

Status WinProxyManager::Enable(std::string_view address) {
  if (MutationsBlocked(smoke_mode_)) return Fail(MutationBlockedError());
  auto key = OpenUserKey(kInternetSettingsKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!key) return Fail(key.error());
  if (!ValidAddress(address)) {
    return Fail(StrFormat("winsys: invalid proxy address \"%.*s\"",
                          static_cast<int>(address.size()), address.data()));
  }

  // An existing backup (from an earlier Enable or a crashed run) holds the user's settings and is
  // kept. Without a backup in place nothing is changed: a Disable could not give the user's own
  // settings back.
  const fs::path backup = PathFromUtf8(backupPath());
  std::error_code ec;
  bool exists = fs::exists(backup, ec);
  if (ec) {
    return Fail(
        StrFormat("winsys: proxy backup %s: %s", PathToUtf8(backup).c_str(), ec.message().c_str()));
  }
  if (!exists) {
    if (auto st = AtomicWriteFile(backup, EncodeBackup(ReadValues(key->get())), kPermFile); !st) {
      return Fail(Error::Wrap("winsys: write proxy backup: " + st.error().message(), st.error()));
    }
  }

  if (LSTATUS rc = WriteDwordValue(key->get(), kProxyEnable, 1); rc != ERROR_SUCCESS) {
    return Fail(RegistryError("set ProxyEnable", rc));
  }
  // ProxyEnable stays 1 on this failure; the caller's failure path disables again.
  if (LSTATUS rc = WriteStringValue(key->get(), kProxyServer, std::string(address));
      rc != ERROR_SUCCESS) {
    return Fail(RegistryError("set ProxyServer", rc));
  }
  (void)WriteStringValue(key->get(), kProxyOverride, kBypassList);  // the bypass list is a nicety
  (void)NotifyWinInetProxyChanged();
  return Ok();
}

Status WinProxyManager::Disable() { return DisableImpl(false); }

Status WinProxyManager::DisableForced() { return DisableImpl(true); }

Status WinProxyManager::DisableImpl(bool forced) {
  if (MutationsBlocked(smoke_mode_)) return Fail(MutationBlockedError());
  // Query rights too: without a backup the current server decides whether the settings are ours.
  auto key = OpenUserKey(kInternetSettingsKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!key) return Fail(key.error());
  HKEY k = key->get();

  const fs::path backup = PathFromUtf8(backupPath());
  auto content = ReadFile(backup);
  if (content) {
    if (auto saved = DecodeBackup(*content)) {
      // The backup goes only once the user's settings are back; a failed write keeps it for the
      // next attempt.
      if (WriteValues(k, *saved)) {
        std::error_code ec;
        fs::remove(backup, ec);
      }
    } else {
      // Undecodable: we own the settings but cannot give them back. The file stays.
      SwitchOff(k);
    }
  } else if (content.error().Is(Error::Kind::kNotFound)) {
    // Without a backup the settings are the user's own unless they still name our listener.
    std::string server = Trim(ReadStringValue(k, kProxyServer).value_or(""));
    bool ours = !own_address_.empty() && EqualsIgnoreCaseAscii(server, Trim(own_address_));
    if (forced || ours) SwitchOff(k);
  } else {
    SwitchOff(k);  // a backup we cannot read: we own the settings
  }
  (void)NotifyWinInetProxyChanged();
  return Ok();
}

Status WinProxyManager::RepairAfterCrash() {
  if (MutationsBlocked(smoke_mode_)) return Fail(MutationBlockedError());
  const fs::path backup = PathFromUtf8(backupPath());
  auto content = ReadFile(backup);
  if (!content) {
    if (content.error().Is(Error::Kind::kNotFound)) return Ok();
    return Fail(
        Error::Wrap("winsys: read proxy backup: " + content.error().message(), content.error()));
  }
  auto key = OpenUserKey(kInternetSettingsKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!key) return Fail(key.error());
  // Settings the user has changed since the crash are theirs: only the stale backup goes.
  if (PointsAt(key->get(), own_address_)) {
    if (auto saved = DecodeBackup(*content)) {
      if (!WriteValues(key->get(), *saved)) {
        return Fail("winsys: restore proxy settings after a crash: a value was not written");
      }
    } else {
      SwitchOff(key->get());
    }
    (void)NotifyWinInetProxyChanged();
  }
  std::error_code ec;
  fs::remove(backup, ec);
  if (ec) return Fail("winsys: remove stale proxy backup: " + ec.message());
  return Ok();
}

}  // namespace lodestel::platform
