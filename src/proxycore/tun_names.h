// proxycore: the fixed names and numbers of the TUN tunnel. The configuration the app writes, the
// privileged helper that checks it and runs the core, and the helper's firewall table must agree
// on every one of them: the firewall matches the interface by name and the core's own sockets by
// mark, and the helper's clean-up removes exactly our rule range and our route table.
#pragma once

#include <cstdint>
#include <string_view>

namespace lodestel::proxycore {

inline constexpr std::string_view kTunInterfaceName = "lodestel0";
inline constexpr std::string_view kTunInboundTag = "tun-in";
// Our own table and rule range, not sing-box's defaults (2022/9000): the core deletes every rule
// in its range, which would take other sing-box clients' rules with it.
inline constexpr int kTunRouteTable = 2187;
inline constexpr int kTunRuleIndex = 9300;
inline constexpr int kTunRuleSpan = 10;  // the core's rules use [index, index + span]
// route.default_mark: every socket the core opens carries it. Programs cannot set a mark without
// CAP_NET_ADMIN, so the firewall lets exactly the core's own traffic out by it.
inline constexpr std::uint32_t kCoreSocketMark = 0x4c54;

// The tunnel's addresses when nothing on the machine uses them; otherwise the generator picks
// the next free /30 (and /126) from the candidates it knows.
inline constexpr std::string_view kTunAddress4 = "172.19.0.1/30";
inline constexpr std::string_view kTunAddress6 = "fdfe:dcba:9876::1/126";

}  // namespace lodestel::proxycore
