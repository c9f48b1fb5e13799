// fakecore: reads a sing-box configuration and refuses what sing-box 1.12 and 1.13 refuse for
// the objects this system writes: unknown keys at every level, and the values the outbounds'
// constructors reject; the result is what the core test double needs to run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lodestel::fakecore {

struct HostPort {
  std::string host;  // IP literal or name, without brackets
  int port = 0;
};

struct InboundSpec {
  std::string type;  // "http", "socks", ...
  std::string tag;
  std::string listen;  // IP literal; empty means "::"
  int listen_port = 0;
  std::string stack;  // tun: the network stack as written
};

struct OutboundSpec {
  std::string type;
  std::string tag;
  std::string server;  // protocol outbounds: the server the outbound dials
  int server_port = 0;
  std::vector<std::string> members;              // selector and urltest groups
  std::string default_member;                    // selector: `default`, or "" for the first member
  std::chrono::milliseconds connect_timeout{0};  // direct; zero when not set
  // selector: a switch also closes the connections that came in through an inbound
  bool interrupt_exist_connections = false;
};

struct RuleSpec {
  std::vector<int> ports;
  std::vector<std::string> domain_suffixes;
  std::vector<std::string> process_names;
  std::string action;    // "route" (also when only `outbound` is given), "reject", ...
  std::string outbound;  // action "route"
};

struct CoreConfig {
  bool has_clash_api = false;
  HostPort external_controller;
  std::string secret;
  std::vector<InboundSpec> inbounds;
  std::vector<OutboundSpec> outbounds;
  std::vector<RuleSpec> rules;
  std::string final_outbound;  // route.final; "" means the first outbound

  const OutboundSpec* FindOutbound(std::string_view tag) const;
};

// Decodes and checks one configuration document as `sing-box check` does (decoding and building
// every object, never starting one). The error reads like sing-box's: the path of the offending
// value, then what is wrong with it.
Result<CoreConfig> ParseCoreConfig(std::string_view text);

// What only `sing-box run` refuses, when it starts the inbounds, the outbounds and the router: a
// tun stack that does not exist, a selector `default` that is not a member, a group member that
// does not exist, an unknown `route.final`.
// The error is the text run dies with.
Status CheckStartable(const CoreConfig& config);

// Both checks, when only the verdict matters: whether `run` gets as far as serving.
Status CheckCoreConfig(std::string_view text);

}  // namespace lodestel::fakecore
