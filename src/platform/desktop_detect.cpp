/*
 * Works out what kind of network the machine uses and which user programs it runs, from names
 * alone. An adapter name is lower-cased by LowerName and matched against the ordered marker table.
 * Each usable adapter's class goes into a NetworkSeen, and PickNetwork turns it into one
 * NetworkKind. NetworkCache keeps the result of a detection function for kTtl. Process names pass
 * IsSystemProcessName, which checks an exact-name set and then a prefix list, before
 * SelectDesktopApps trims, de-duplicates, sorts and cuts them.
 */
#include "platform/desktop_detect.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "base/strings.h"

namespace lodestel::platform {

namespace {

struct MarkerClass {
  AdapterClass cls;
  // Seven slots fit the longest row, the tethered one; the unused slots are empty and must be
  // skipped, because find on an empty marker matches at position 0 in every name.
  std::array<std::string_view, 7> markers;  // empty entries pad the shorter rows
};

// Tested in this order; the first class with a matching marker wins.
constexpr std::array<MarkerClass, 4> kMarkers{{
    {AdapterClass::kVirtual, {"vethernet", "wsl", "loopback", "sing", "wintun", "wireguard"}},
    {AdapterClass::kTethered, {"rndis", "usb", "iphone", "android", "modem", "cellular", "wwan"}},
    {AdapterClass::kWifi, {"wi-fi", "wifi", "wlan", "беспровод"}},
    {AdapterClass::kEthernet, {"ethernet", "lan", "локальн"}},
}};

// Lower-cases ASCII and the Cyrillic capitals (U+0410..U+042F, U+0401) so that markers such as
// "беспровод" match a name written with capitals.
std::string LowerName(std::string_view s) {
  std::string out = ToLowerAscii(s);
  // Stops one byte short of the end, since each case reads a byte pair. A lead byte at the very
  // end is left as it is.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    auto b0 = static_cast<unsigned char>(out[i]);
    auto b1 = static_cast<unsigned char>(out[i + 1]);
    // Example: "Б" is D0 91 and becomes D0 B1, "б". The pair is then consumed so its second byte
    // is never taken as a new lead.
    if (b0 == 0xD0 && b1 >= 0x90 && b1 <= 0x9F) {  // А..П -> а..п
      out[i + 1] = static_cast<char>(b1 + 0x20);
      ++i;
    } else if (b0 == 0xD0 && b1 >= 0xA0 && b1 <= 0xAF) {  // Р..Я -> р..я (D1 80..8F)
      out[i] = static_cast<char>(0xD1);
      out[i + 1] = static_cast<char>(b1 - 0x20);
      ++i;
    } else if (b0 == 0xD0 && b1 == 0x81) {  // Ё -> ё
      out[i] = static_cast<char>(0xD1);
      out[i + 1] = static_cast<char>(0x91);
      ++i;
    } else if (b0 >= 0xC0) {
      ++i;  // skip the continuation byte of any other two-byte sequence
    }
  }
  return out;
}

// Windows' own processes (the list is shared with the Windows build), our own programs, and the
// daemons and session services of a Linux desktop that a user never picks for split tunnelling.
constexpr std::string_view kSystemNames[] = {
    "system",
    "registry",
    "smss.exe",
    "csrss.exe",
    "wininit.exe",
    "services.exe",
    "lsass.exe",
    "svchost.exe",
    "fontdrvhost.exe",
    "dwm.exe",
    "conhost.exe",
    "sihost.exe",
    "taskhostw.exe",
    "ctfmon.exe",
    "runtimebroker.exe",
    "searchhost.exe",
    "startmenuexperiencehost.exe",
    "shellexperiencehost.exe",
    "textinputhost.exe",
    "dllhost.exe",
    "audiodg.exe",
    "spoolsv.exe",
    "wmiprvse.exe",
    "searchindexer.exe",
    "msmpeng.exe",
    "securityhealthservice.exe",
    "nissrv.exe",
    "memory compression",
    "idle",
    "system idle process",
    "lodestel-portable.exe",
    "xray.exe",
    "sing-box.exe",
    // Ours on Linux.
    "lodestel",
    "sing-box",
    "xray",
    // Linux desktop plumbing.
    "systemd",
    "(sd-pam)",
    "init",
    "dbus-daemon",
    "dbus-broker",
    "dbus-broker-launch",
    "dbus-launch",
    "pipewire",
    "pipewire-pulse",
    "wireplumber",
    "pulseaudio",
    "gnome-keyring-daemon",
    "ssh-agent",
    "gpg-agent",
    "dconf-service",
    "xdg-document-portal",
    "xdg-permission-store",
    "at-spi-bus-launcher",
    "at-spi2-registryd",
    "ibus-daemon",
    "ibus-x11",
    "ibus-portal",
    "ibus-dconf",
    "ibus-extension-gtk3",
    "ibus-engine-simple",
    "gnome-session-binary",
    "gnome-session-ctl",
    "xorg",
    "xwayland",
    "polkitd",
    "polkit-gnome-authentication-agent-1",
    "udisksd",
    "upowerd",
    "accounts-daemon",
    "colord",
    "rtkit-daemon",
    "tracker-miner-fs-3",
    "evolution-source-registry",
    "evolution-calendar-factory",
    "evolution-addressbook-factory",
    "goa-daemon",
    "goa-identity-service",
    "kded5",
    "kded6",
    "kglobalaccel5",
    "kactivitymanagerd",
    "ksmserver",
    "baloo_file",
    "xembedsniproxy",
    "gmenudbusmenuproxy",
    "kwalletd5",
    "kwalletd6",
    "cron",
    "sshd",
    "bash",
    "sh",
    "dash",
    "zsh",
    "fish",
    "sudo",
    "su",
    "login",
    "agetty",
};

// Families of session services named by prefix.
constexpr std::string_view kSystemPrefixes[] = {"systemd-",           "gvfs",   "gsd-",
                                                "xdg-desktop-portal", "at-spi", "evolution-"};

const std::unordered_set<std::string_view>& SystemNameSet() {
  static const std::unordered_set<std::string_view> set(std::begin(kSystemNames),
                                                        std::end(kSystemNames));
  return set;
}

}  // namespace

// The row order decides overlaps. "USB Ethernet" is kTethered because "usb" is tried before
// "ethernet". "wireless lan" has no "wlan" or "wifi", so it falls to kEthernet through "lan".
AdapterClass ClassifyAdapterName(std::string_view name) {
  const std::string lower = LowerName(name);
  for (const auto& row : kMarkers) {
    for (std::string_view m : row.markers) {
      if (!m.empty() && lower.find(m) != std::string::npos) return row.cls;
    }
  }
  return AdapterClass::kNone;
}

void NetworkSeen::Add(AdapterClass c) {
  switch (c) {
    case AdapterClass::kEthernet:
      ethernet = true;
      break;
    case AdapterClass::kTethered:
      tethered = true;
      break;
    case AdapterClass::kWifi:
      wifi = true;
      break;
    case AdapterClass::kVirtual:
    case AdapterClass::kNone:
      break;
  }
}

NetworkKind PickNetwork(const NetworkSeen& seen) {
  if (seen.ethernet) return {std::string(kNetworkEthernet), std::string(kLabelEthernet)};
  if (seen.tethered) return {std::string(kNetworkTethered), std::string(kLabelTethered)};
  if (seen.wifi) return {std::string(kNetworkWifi), std::string(kLabelWifi)};
  // When no class was seen, the answer is the same as for a cable.
  return {std::string(kNetworkEthernet), std::string(kLabelEthernet)};
}

// The age is measured from the `now` that the caller passed on the previous store. A `now` earlier
// than that store gives a negative age, which is below kTtl, so the cached answer is returned.
NetworkKind NetworkCache::Get(Clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    if (cached_ && now - at_ < kTtl) return *cached_;
  }
  // detect_ runs outside mu_, so a slow detection never holds the lock while other callers read
  // the cache.
  NetworkKind fresh = detect_();
  std::lock_guard lock(mu_);
  cached_ = fresh;
  at_ = now;
  return fresh;
}

bool IsSystemProcessName(std::string_view name) {
  // Only ASCII is lowered here. Both the set and the prefixes are ASCII, so "SVCHOST.EXE" matches
  // and "systemd-logind" matches by the "systemd-" prefix.
  const std::string lower = ToLowerAscii(name);
  if (SystemNameSet().contains(lower)) return true;
  for (std::string_view p : kSystemPrefixes) {
    if (StartsWith(lower, p)) return true;
  }
  return false;
}

std::vector<std::string> SelectDesktopApps(const std::vector<std::string>& names, int limit) {
  // Example: {"Firefox", "firefox", " bash ", ""} gives {"Firefox"}. The empty name is dropped,
  // "bash" is dropped once trimmed, and "firefox" repeats the ASCII-lowered key of the first form.
  if (limit <= 0) limit = 40;
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& raw : names) {
    std::string name = Trim(raw);
    if (name.empty() || IsSystemProcessName(name)) continue;
    if (!seen.insert(ToLowerAscii(name)).second) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());  // byte order: capitals before small letters
  // The list is cut after sorting, so the names kept are the first in byte order, not the first
  // met.
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace lodestel::platform
