/*
 * Walks the system through IP Helper and Toolhelp and passes what it finds to the shared
 * decisions. Adapter facts go through ClassifyAdapter into PickNetworkFromAdapters, which
 * DetectDesktopNetwork wraps in a process-wide cache. Process names go through the ".exe" filter
 * into SelectDesktopApps. The enumeration and the snapshot return nullopt when the system call
 * fails, which stays distinct from an empty list. LocalAddressPrefixes repeats the adapter walk to
 * list each unicast address as address/prefix text.
 */
#include "platform/windows/desktop_detect_win.h"

// winsock2, then windows.h, then the rest: iphlpapi needs them in this order.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <tlhelp32.h>

#include <cstdlib>

#include "base/strings.h"
#include "base/win_util.h"
#include "platform/windows/win_handle.h"

namespace lodestel::platform {

std::optional<std::vector<AdapterFacts>> EnumerateAdapters() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The first pass uses 16 KiB. On ERROR_BUFFER_OVERFLOW, GetAdaptersAddresses writes the needed
  // size into `size`, so the next pass allocates that much. After four overflows rc is still
  // ERROR_BUFFER_OVERFLOW and the result is nullopt.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The adapter list may grow between the size query and the call.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  std::vector<AdapterFacts> out;
  // ERROR_NO_DATA means no adapter matched, which gives an empty list rather than a failure.
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return std::nullopt;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    AdapterFacts f;
    f.friendly_name = a->FriendlyName != nullptr ? WideToUtf8(a->FriendlyName) : "";
    f.up = a->OperStatus == IfOperStatusUp;
    f.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    f.has_address = a->FirstUnicastAddress != nullptr;
    f.description = a->Description != nullptr ? WideToUtf8(a->Description) : "";
    f.if_type = a->IfType;
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

constexpr unsigned long kIfTypeWifi = 71;    // IF_TYPE_IEEE80211
constexpr unsigned long kIfTypeWwan = 243;   // IF_TYPE_WWANPP (GSM-based mobile broadband)
constexpr unsigned long kIfTypeWwan2 = 244;  // IF_TYPE_WWANPP2 (CDMA-based)

// Driver descriptions of the USB links phones present when they share their connection.
constexpr std::string_view kTetherDescriptions[] = {
    "remote ndis", "rndis", "apple mobile device ethernet", "iphone", "android"};

}  // namespace

// Example: friendly name "Ethernet 3", if_type 6, description "Remote NDIS based Internet Sharing
// Device". Unless the name check says virtual, no if_type rule matches, and the lowered
// description contains "remote ndis", so the result is kTethered. When nothing matches, the name's
// class stands.
AdapterClass ClassifyAdapter(const AdapterFacts& a) {
  AdapterClass by_name = ClassifyAdapterName(a.friendly_name);
  if (by_name == AdapterClass::kVirtual) return by_name;
  if (a.if_type == kIfTypeWifi) return AdapterClass::kWifi;
  if (a.if_type == kIfTypeWwan || a.if_type == kIfTypeWwan2) return AdapterClass::kTethered;
  const std::string desc = ToLowerAscii(a.description);
  for (std::string_view d : kTetherDescriptions) {
    if (desc.find(d) != std::string::npos) return AdapterClass::kTethered;
  }
  return by_name;
}

NetworkKind PickNetworkFromAdapters(const std::optional<std::vector<AdapterFacts>>& adapters) {
  NetworkSeen seen;
  if (adapters) {
    for (const AdapterFacts& a : *adapters) {
      // Adapters that are down, loopback or without an address add nothing, and a nullopt list
      // adds nothing to `seen` either.
      if (!a.up || a.loopback || !a.has_address) continue;
      seen.Add(ClassifyAdapter(a));
    }
  }
  return PickNetwork(seen);
}

NetworkKind DetectDesktopNetwork() {
  // A function-local static: it is built once, on the first call, around the enumerate-and-pick
  // lambda, and every call hands it the current time.
  static NetworkCache cache([] { return PickNetworkFromAdapters(EnumerateAdapters()); });
  return cache.Get(NetworkCache::Clock::now());
}

std::optional<std::vector<std::string>> SnapshotProcessNames() {
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return std::nullopt;
  PROCESSENTRY32W entry{};
  // Process32FirstW and Process32NextW read dwSize, so it is set before the first call and again
  // before each later one.
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snap.get(), &entry)) return std::nullopt;
  std::vector<std::string> names;
  do {
    names.push_back(WideToUtf8(entry.szExeFile));
    entry.dwSize = sizeof entry;
  } while (::Process32NextW(snap.get(), &entry));
  return names;
}

std::vector<std::string> SelectWindowsApps(const std::vector<std::string>& names, int limit) {
  std::vector<std::string> exes;
  for (const std::string& raw : names) {
    // The test uses the trimmed, lower-cased form but keeps the raw name: " Code.EXE " passes and
    // is kept with its blanks.
    if (ToLowerAscii(Trim(raw)).ends_with(".exe")) exes.push_back(raw);
  }
  return SelectDesktopApps(exes, limit);
}

std::optional<std::vector<std::string>> ListRunningDesktopApps(int limit) {
  auto names = SnapshotProcessNames();
  if (!names) return std::nullopt;
  return SelectWindowsApps(*names, limit);
}

std::vector<std::string> LocalAddressPrefixes() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  std::vector<std::string> out;
  // Any result other than success, ERROR_NO_DATA included, gives an empty list, so a failure and
  // having no addresses look the same here.
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      wchar_t text[64] = {};
      DWORD len = 64;
      if (::WSAAddressToStringW(u->Address.lpSockaddr, u->Address.iSockaddrLength, nullptr, text,
                                &len) != 0) {
        continue;
      }
      std::string host = WideToUtf8(text);
      // An IPv6 text may carry a zone ("%12"); the prefix needs the bare address.
      if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
      out.push_back(host + "/" + std::to_string(u->OnLinkPrefixLength));
    }
  }
  return out;
}

}  // namespace lodestel::platform
