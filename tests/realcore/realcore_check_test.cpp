// What the real core accepts. Every configuration variant the generator makes must pass the
// pinned core's `check` and start under `run`; the same documents, and a table of changes to
// them, go through the test double too, and the two must agree (each known divergence is a row
// with its reason). Runs in a network namespace of its own: `run` takes the fixed ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../proxycore/core_test_util.h"
#include "fakecore_process.h"
#include "net/context.h"
#include "proxycore/clash_client.h"
#include "proxycore/config_gen.h"
#include "proxycore/tun_names.h"
#include "realcore_util.h"

namespace lodestel::realcore {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestProfile;

enum class Verdict { kAccept, kRefuseAtCheck, kRefuseAtRun };

const char* Name(Verdict v) {
  switch (v) {
    case Verdict::kAccept:
      return "accept";
    case Verdict::kRefuseAtCheck:
      return "refuse@check";
    case Verdict::kRefuseAtRun:
      return "refuse@run";
  }
  return "?";
}

struct EngineAnswer {
  Verdict verdict = Verdict::kAccept;
  std::string output;  // what the engine said when it refused
};

// Whether the API answers within `timeout` while the process runs.
bool ApiComesUp(Child& core, const std::string& secret, std::chrono::milliseconds timeout) {
  proxycore::ClashClient client("http://127.0.0.1:" + std::to_string(proxycore::kClashAPIPort),
                                secret);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (client.IsReady(net::Context::WithTimeout(net::Context::Background(), std::chrono::milliseconds(200)))) {
      return true;
    }
    // The pause between tries is a wait for the process to end, which ends it early.
    if (core.Wait(std::chrono::milliseconds(100))) return false;
  }
  return false;
}

// `check`, then `run` until the API answers, of one engine's binary.
EngineAnswer Judge(const std::string& binary, const std::string& config_text,
                   const std::string& secret) {
  TempDir dir;
  const auto path = dir.path() / "sing-box.json";
  testing::WriteTextFile(path, config_text);
  auto check = Run({binary, "check", "-c", path.string()});
  if (check.code != 0) return {Verdict::kRefuseAtCheck, check.output};
  auto core = Child::Start({binary, "run", "-c", path.string()});
  if (!core) return {Verdict::kRefuseAtRun, core.error().message()};
  if (!ApiComesUp(**core, secret, std::chrono::seconds(10))) {
    return {Verdict::kRefuseAtRun, (*core)->Output()};
  }
  // Stopped as the product stops it, so that a tunnel's core removes its ip rules: a killed
  // IPv4-only tunnel leaves an IPv6 "unreachable" rule in our range, and the next core with an
  // IPv6 address then fails to add its routes ("no route to host").
  (*core)->Signal(SIGTERM);
  (void)(*core)->Wait(std::chrono::seconds(10));
  return {Verdict::kAccept, {}};
}

// The pinned core's Windows build under Wine (LODESTEL_REAL_CORE_WIN): a prefix of its own for
// the suite, with the stand-in bcryptprimitives.dll every Go program needs at start
// (LODESTEL_WINE_SHIM).
class WineCore : public ::testing::Environment {
 public:
  static WineCore* Get() { return instance_; }
  const std::string& exe() const { return exe_; }
  bool ready() const { return ready_; }

  // `exe check -c <file>` under Wine; the file is given as a Windows path (Z: is the root).
  RunResult Check(const fs::path& config) const {
    return Run({wine_, exe_, "check", "-c", "Z:" + config.string()}, std::chrono::seconds(60),
               Env());
  }

  void SetUp() override {
    instance_ = this;
    const char* exe = std::getenv("LODESTEL_REAL_CORE_WIN");
    if (exe == nullptr) return;
    exe_ = exe;
    const char* shim = std::getenv("LODESTEL_WINE_SHIM");
    ASSERT_NE(shim, nullptr) << "LODESTEL_WINE_SHIM names the bcryptprimitives.dll stand-in";
    for (const char* w : {"/usr/lib/wine/wine64", "/usr/bin/wine64"}) {
      if (fs::exists(w)) wine_ = w;
    }
    ASSERT_FALSE(wine_.empty()) << "wine64 is not installed";
    prefix_ = std::make_unique<TempDir>();
    auto boot = Run({wine_, "wineboot", "--init"}, std::chrono::seconds(120), Env());
    ASSERT_EQ(boot.code, 0) << boot.output;
    fs::copy_file(shim, prefix_->path() / "drive_c/windows/system32/bcryptprimitives.dll",
                  fs::copy_options::overwrite_existing);
    auto version = Run({wine_, exe_, "version"}, std::chrono::seconds(60), Env());
    ASSERT_EQ(version.code, 0) << version.output;
    ASSERT_NE(version.output.find("windows/amd64"), std::string::npos) << version.output;
    ready_ = true;
  }
  void TearDown() override {
    if (prefix_) {
      const fs::path server = fs::path(wine_).parent_path() / "wineserver";
      (void)Run({server.string(), "-k"}, std::chrono::seconds(30), Env());
      prefix_.reset();
    }
  }

 private:
  std::vector<std::string> Env() const {
    return {"WINEPREFIX=" + (prefix_ ? prefix_->path().string() : std::string()),
            "WINEDEBUG=-all", "WINEARCH=win64",
            "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d", "DISPLAY="};
  }
  static inline WineCore* instance_ = nullptr;
  std::string exe_, wine_;
  std::unique_ptr<TempDir> prefix_;
  bool ready_ = false;
};
[[maybe_unused]] ::testing::Environment* const kWine =
    ::testing::AddGlobalTestEnvironment(new WineCore);

// A row's name as a test name: letters and digits kept, the rest '_'.
template <typename Info>
std::string TestName(const Info& info) {
  std::string n;
  for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

// ---- Every variant the generator makes: accepted by the core and the double alike. ----

struct Variant {
  std::string name;
  json profile;
  std::string active_tag;
  bool low_data = false;
  bool low_data_auto_on_yc = false;
  std::vector<std::string> split;
  std::string secret = "s3cret";
  std::optional<proxycore::TunOptions> tun;  // TUN mode when set
};
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

json With(json base, const std::function<void(json&)>& change) {
  change(base);
  return base;
}

std::vector<Variant> Variants() {
  std::vector<Variant> v;
  const json full = TestProfile();
  v.push_back({"full profile, first route", full, "prg-reality"});
  for (const char* tag : {"exit-hy2", "exit-reality-max", "exit-tuic", "msk-bridge",
                          "yc-xhttp-max", "yc-vision-ozon"}) {
    v.push_back({std::string("pinned ") + tag, full, tag});
  }
  v.push_back({"no active tag", full, ""});
  v.push_back({"unknown active tag", full, "nowhere"});
  v.push_back({"low-data on", full, "prg-reality", true});
  v.push_back({"low-data auto on a cloud route", full, "yc-vision-ozon", false, true});
  v.push_back({"low-data auto off the cloud", full, "exit-hy2", false, true});
  v.push_back({"split list full", full, "prg-reality", false, false,
               {"firefox", "Steam Client.exe", "Телеграм", "a b  c"}});
  v.push_back({"empty secret (drawn fresh)", full, "prg-reality", false, false, {}, ""});
  // Each route alone.
  v.push_back({"prg only", json{{"prg", full["prg"]}}, "prg-reality"});
  v.push_back({"exit only", json{{"exit", full["exit"]}}, "exit-hy2"});
  v.push_back({"hy2 without salamander",
               json{{"exit", {{"ip", "198.51.100.7"}, {"hy2", {{"password", "p"}}}}}}, ""});
  v.push_back({"relay only", json{{"ru_relays", full["ru_relays"]}}, "msk-bridge"});
  v.push_back({"cloud relay only", json{{"yc_relay", full["yc_relay"]}}, "yc-xhttp-max"});
  v.push_back({"nothing usable: groups hold only direct", json{{"prg", {{"host", "x"}}}}, ""});
  // Values the core would refuse: the generator leaves those routes out and the rest must load.
  v.push_back({"short id of 18 hex digits left out",
               With(full, [](json& p) { p["prg"]["reality"]["short_id"] = "0123456789abcdef01"; }),
               "prg-reality"});
  v.push_back({"public key of the wrong size left out",
               With(full, [](json& p) { p["ru_relays"][0]["public_key"] = "AAAA"; }), "msk-bridge"});
  v.push_back({"TUIC uuid that is no UUID left out",
               With(full, [](json& p) { p["exit"]["tuic"]["uuid"] = "not-a-uuid"; }), "exit-tuic"});
  v.push_back({"port beyond 65535 left out",
               With(full, [](json& p) { p["exit"]["hy2"]["port"] = 70000; }), "exit-hy2"});
  v.push_back({"HTTP-upgrade path with a broken escape left out",
               With(full, [](json& p) { p["yc_relay"]["caddy_httpupgrade"]["path"] = "/%zz"; }),
               "yc-xhttp-max"});
  v.push_back({"unknown flow left out",
               With(full, [](json& p) { p["prg"]["reality"]["flow"] = "xtls-rprx-vision-udp443"; }),
               "prg-reality"});
  v.push_back({"text that is not UTF-8 left out",
               With(full, [](json& p) { p["exit"]["hy2"]["password"] = std::string("p\xff", 2); }),
               "exit-hy2"});
  // TUN mode. `run` brings the tunnel up in the suite's own network namespace (root there).
  auto tun = [](const std::function<void(proxycore::TunOptions&)>& change = {}) {
    proxycore::TunOptions o;
    o.core_version = CoreVersion();
    if (change) change(o);
    return o;
  };
  v.push_back({"tun as generated for this core", full, "prg-reality", false, false, {}, "s3cret",
               tun()});
  // Both DNS shapes on every core: the fixed bootstrap server (1.12) and the local server (1.13+).
  v.push_back({"tun with the bootstrap server of 1.12", full, "exit-hy2", false, false, {},
               "s3cret", tun([](auto& o) { o.core_version = "1.12.0"; })});
  v.push_back({"tun with the local server of 1.13", full, "exit-hy2", false, false, {}, "s3cret",
               tun([](auto& o) { o.core_version = "1.13.0"; })});
  v.push_back({"tun with a given bootstrap server", full, "exit-tuic", false, false, {}, "s3cret",
               tun([](auto& o) { o.bootstrap_dns = "192.0.2.53"; })});
  v.push_back({"tun on the system stack", full, "prg-reality", false, false, {}, "s3cret",
               tun([](auto& o) { o.stack = proxycore::TunStack::kSystem; })});
  v.push_back({"tun on the gvisor stack", full, "prg-reality", false, false, {}, "s3cret",
               tun([](auto& o) { o.stack = proxycore::TunStack::kGVisor; })});
  v.push_back({"tun IPv4 only", full, "prg-reality", false, false, {}, "s3cret",
               tun([](auto& o) { o.address6.clear(); })});
  v.push_back({"tun on the next free addresses with split apps and low-data", full,
               "yc-vision-ozon", true, true, {"firefox", "Steam Client.exe", "Телеграм"},
               "s3cret",
               tun([](auto& o) {
                 o.address4 = "10.198.87.5/30";
                 o.address6 = "fd4c:6f64:7374:1::5/126";
               })});
  v.push_back({"tun with servers by name only", json{{"prg", full["prg"]}}, "prg-reality", false,
               false, {}, "s3cret", tun()});
  v.push_back({"tun with an IPv6 server",
               With(full, [](json& p) { p["exit"]["ip"] = "2001:db8::7"; }), "exit-hy2", false,
               false, {}, "s3cret", tun()});
  return v;
}

class GeneratedVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(GeneratedVariants, CoreAndDoubleAcceptAndStart) {
  const Variant& v = GetParam();
  proxycore::OutboundReport report;
  auto text =
      proxycore::GenerateSingBoxConfig(0, v.secret, 0, 0, v.active_tag, v.low_data,
                                       v.low_data_auto_on_yc, v.split, v.profile, &report,
                                       v.tun ? &*v.tun : nullptr);
  ASSERT_TRUE(text) << text.error().message();
  const std::string secret = json::parse(*text)["experimental"]["clash_api"]["secret"];

  EngineAnswer real = Judge(CorePath(), *text, secret);
  EXPECT_EQ(real.verdict, Verdict::kAccept)
      << "sing-box " << CoreVersion() << " said " << Name(real.verdict) << ":\n"
      << real.output << "\nfor\n"
      << *text;
  EngineAnswer fake = Judge(fakecore::FakeCoreProcess::ExecutablePath(), *text, secret);
  EXPECT_EQ(fake.verdict, Verdict::kAccept) << "the double said " << Name(fake.verdict) << ":\n"
                                            << fake.output;
  // What the connect sequence chooses from is what the document carries.
  EXPECT_EQ(proxycore::InspectProfileOutbounds(v.profile).present, report.present);

  // The Windows build of the same version under Wine. Only `check`: its `run` stops at start on
  // Wine 8.0, whose iphlpapi.dll lacks InitializeIpInterfaceEntry (the network monitor needs it).
  if (WineCore::Get()->ready()) {
    // TUN documents are for Linux: the Windows core refuses the socket mark ("`default_mark` is
    // only supported on linux"). Everything else in them must load there too.
    std::string win_text = *text;
    if (v.tun) {
      json win_doc = json::parse(*text);
      win_doc["route"].erase("default_mark");
      win_text = win_doc.dump(2);
    }
    TempDir dir;
    testing::WriteTextFile(dir.path() / "sing-box.json", win_text);
    auto win = WineCore::Get()->Check(dir.path() / "sing-box.json");
    EXPECT_EQ(win.code, 0) << "sing-box.exe " << CoreVersion() << " under Wine:\n" << win.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Realcore, GeneratedVariants, ::testing::ValuesIn(Variants()),
                         TestName<::testing::TestParamInfo<Variant>>);

// ---- Changes to a generated document: the double must judge them as the core does. ----

struct Change {
  std::string name;
  std::function<void(json&)> apply;
  Verdict real;                 // what the pinned cores say
  std::optional<Verdict> fake;  // set only for a known divergence: what the double says instead
  std::string why;              // the divergence's reason
  int since_minor = 12;         // the first 1.x line where `real` holds
  Verdict before = Verdict::kRefuseAtCheck;  // what older lines say
};

json& Outbound(json& doc, const std::string& tag) {
  for (json& o : doc["outbounds"]) {
    if (o["tag"] == tag) return o;
  }
  throw std::runtime_error("no outbound " + tag);
}

std::vector<Change> Changes() {
  using V = Verdict;
  std::vector<Change> c = {
      {"as generated", [](json&) {}, V::kAccept},
      {"unknown key in a VLESS outbound",
       [](json& d) { Outbound(d, "prg-reality")["bogus"] = 1; }, V::kRefuseAtCheck},
      {"unknown key in tls", [](json& d) { Outbound(d, "exit-hy2")["tls"]["bogus"] = 1; },
       V::kRefuseAtCheck},
      {"unknown key in reality",
       [](json& d) { Outbound(d, "prg-reality")["tls"]["reality"]["bogus"] = 1; },
       V::kRefuseAtCheck},
      {"unknown key in utls",
       [](json& d) { Outbound(d, "prg-reality")["tls"]["utls"]["bogus"] = 1; }, V::kRefuseAtCheck},
      {"unknown key in the transport",
       [](json& d) { Outbound(d, "yc-xhttp-max")["transport"]["bogus"] = 1; }, V::kRefuseAtCheck},
      {"unknown key in obfs", [](json& d) { Outbound(d, "exit-hy2")["obfs"]["bogus"] = 1; },
       V::kAccept, V::kRefuseAtCheck,
       "1.14 ignores unknown keys in a Hysteria2 obfs object; the generator writes none, so the "
       "double stays with the older lines' strictness",
       14, V::kRefuseAtCheck},
      {"unknown key in an inbound", [](json& d) { d["inbounds"][0]["bogus"] = 1; },
       V::kRefuseAtCheck},
      {"unknown key in a selector", [](json& d) { Outbound(d, "vpn-auto")["bogus"] = 1; },
       V::kRefuseAtCheck},
      {"unknown key in route", [](json& d) { d["route"]["bogus"] = 1; }, V::kRefuseAtCheck},
      {"unknown key in a route rule", [](json& d) { d["route"]["rules"].back()["bogus"] = 1; },
       V::kRefuseAtCheck},
      {"unknown key beside a reject action", [](json& d) { d["route"]["rules"][0]["bogus"] = 1; },
       V::kAccept, V::kRefuseAtCheck,
       "the core decodes a reject rule's options leniently and ignores the key; the generator "
       "writes no such key, so the double stays strict"},
      {"unknown key in clash_api", [](json& d) { d["experimental"]["clash_api"]["bogus"] = 1; },
       V::kRefuseAtCheck},
      {"unknown key in a DNS server", [](json& d) { d["dns"]["servers"][0]["bogus"] = 1; },
       V::kRefuseAtCheck},
      {"TUIC uuid that is no UUID",
       [](json& d) { Outbound(d, "exit-tuic")["uuid"] = "not-a-uuid"; }, V::kRefuseAtCheck},
      {"VLESS uuid that is no UUID (a name, mapped to UUIDv5)",
       [](json& d) { Outbound(d, "prg-reality")["uuid"] = "some name"; }, V::kAccept},
      {"flow xtls-rprx-vision-udp443",
       [](json& d) { Outbound(d, "prg-reality")["flow"] = "xtls-rprx-vision-udp443"; },
       V::kRefuseAtCheck},
      {"obfs type foo", [](json& d) { Outbound(d, "exit-hy2")["obfs"]["type"] = "foo"; },
       V::kRefuseAtCheck},
      {"HTTP-upgrade path /%zz",
       [](json& d) { Outbound(d, "yc-xhttp-max")["transport"]["path"] = "/%zz"; },
       V::kRefuseAtCheck},
      {"log level loud", [](json& d) { d["log"]["level"] = "loud"; }, V::kRefuseAtCheck},
      {"duplicate outbound tag",
       [](json& d) {
         json copy = Outbound(d, "exit-hy2");
         copy["server_port"] = 1;
         d["outbounds"].push_back(copy);
       },
       V::kRefuseAtCheck},
      {"selector default not among its members",
       [](json& d) { Outbound(d, "vpn-auto")["default"] = "yt-auto"; }, V::kRefuseAtRun},
      {"selector member that does not exist",
       [](json& d) { Outbound(d, "vpn-auto")["outbounds"].push_back("nowhere"); },
       V::kRefuseAtRun},
      {"route.final unknown", [](json& d) { d["route"]["final"] = "nowhere"; }, V::kRefuseAtRun},
      // The core looks the rule's outbound up only when a connection matches it.
      {"a rule naming an unknown outbound",
       [](json& d) { d["route"]["rules"].back()["outbound"] = "nowhere"; }, V::kAccept},
      {"control API on a taken port",
       [](json& d) {
         d["experimental"]["clash_api"]["external_controller"] =
             "127.0.0.1:" + std::to_string(proxycore::kHTTPInboundPort);
       },
       V::kRefuseAtRun},
  };
  return c;
}

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class DoubleFollowsCore : public ::testing::TestWithParam<Change> {};

// The row's change to the generated document, judged by the pinned core and by the double.
void ExpectSameVerdict(const Change& row, const proxycore::TunOptions* tun) {
  auto text = proxycore::GenerateSingBoxConfig(0, "s3cret", 0, 0, "prg-reality", false, false,
                                               {"firefox"}, TestProfile(), nullptr, tun);
  ASSERT_TRUE(text);
  json doc = json::parse(*text);
  row.apply(doc);
  const std::string changed = doc.dump(2);

  const Verdict expected_real = CoreMinor().second >= row.since_minor ? row.real : row.before;
  EngineAnswer real = Judge(CorePath(), changed, "s3cret");
  EXPECT_EQ(Name(real.verdict), std::string(Name(expected_real)))
      << "sing-box " << CoreVersion() << ": " << real.output;
  EngineAnswer fake = Judge(fakecore::FakeCoreProcess::ExecutablePath(), changed, "s3cret");
  EXPECT_EQ(Name(fake.verdict), std::string(Name(row.fake.value_or(expected_real))))
      << "the double: " << fake.output << (row.fake ? "\nknown divergence: " + row.why : "");
}

TEST_P(DoubleFollowsCore, SameVerdict) { ExpectSameVerdict(GetParam(), nullptr); }

INSTANTIATE_TEST_SUITE_P(Realcore, DoubleFollowsCore, ::testing::ValuesIn(Changes()),
                         TestName<::testing::TestParamInfo<Change>>);

// ---- The same for changes to the tun inbound of a TUN-mode document. ----

json& TunInbound(json& doc) {
  for (json& in : doc["inbounds"]) {
    if (in["tag"] == proxycore::kTunInboundTag) return in;
  }
  throw std::runtime_error("no tun inbound");
}

std::vector<Change> TunChanges() {
  using V = Verdict;
  return {
      {"tun as generated", [](json&) {}, V::kAccept},
      {"unknown key in the tun inbound", [](json& d) { TunInbound(d)["bogus"] = 1; },
       V::kRefuseAtCheck},
      {"legacy tun address key",
       [](json& d) { TunInbound(d)["inet4_address"] = json::array({"172.19.0.1/30"}); },
       V::kRefuseAtCheck},
      {"tun gso", [](json& d) { TunInbound(d)["gso"] = true; }, V::kRefuseAtCheck},
      {"sniffing on the tun inbound", [](json& d) { TunInbound(d)["sniff"] = true; },
       V::kRefuseAtCheck, V::kRefuseAtCheck,
       "1.12 still reads the legacy inbound fields (deprecated); the double refuses them as 1.13 "
       "and later do, so that the generator never writes them",
       13, V::kAccept},
      // Read by none of the pinned cores; the generator does not write it.
      {"endpoint_independent_nat",
       [](json& d) { TunInbound(d)["endpoint_independent_nat"] = true; }, V::kAccept},
      {"unknown tun stack", [](json& d) { TunInbound(d)["stack"] = "lwip"; }, V::kRefuseAtRun},
  };
}

class DoubleFollowsCoreInTun : public ::testing::TestWithParam<Change> {};

TEST_P(DoubleFollowsCoreInTun, SameVerdict) {
  proxycore::TunOptions tun;
  tun.core_version = CoreVersion();
  ExpectSameVerdict(GetParam(), &tun);
}

INSTANTIATE_TEST_SUITE_P(Realcore, DoubleFollowsCoreInTun, ::testing::ValuesIn(TunChanges()),
                         TestName<::testing::TestParamInfo<Change>>);

// ---- The tunnel the real core brings up from a generated document. ----

// `ip` with these arguments: its exit status and output.
RunResult Ip(std::vector<std::string> args) {
  static const std::string ip = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (fs::exists(p)) return std::string(p);
    }
    return std::string();
  }();
  if (ip.empty()) return {-1, "no ip command"};
  args.insert(args.begin(), ip);
  return Run(args);
}

// The rule priorities in use for one family (`-4` or `-6`), the kernel's own three left out.
std::vector<int> RulePriorities(const char* family) {
  std::vector<int> out;
  auto r = Ip({family, "-j", "rule", "show"});
  json rules = json::parse(r.output, nullptr, false);
  if (!rules.is_array()) return {-1};
  for (const json& rule : rules) {
    const int pref = rule.value("priority", -1);
    if (pref != 0 && pref != 32766 && pref != 32767) out.push_back(pref);
  }
  return out;
}

// A running real core with a generated TUN-mode document.
struct TunCore {
  TempDir dir;
  std::unique_ptr<Child> core;
  std::string secret = "s3cret";

  void Start(const json& profile, const proxycore::TunOptions& tun) {
    auto text = proxycore::GenerateSingBoxConfig(0, secret, 0, 0, "", false, false, {}, profile,
                                                 nullptr, &tun);
    ASSERT_TRUE(text) << text.error().message();
    testing::WriteTextFile(dir.path() / "sing-box.json", *text);
    auto c = Child::Start({CorePath(), "run", "-c", (dir.path() / "sing-box.json").string()});
    ASSERT_TRUE(c) << c.error().message();
    core = std::move(*c);
    ASSERT_TRUE(ApiComesUp(*core, secret, std::chrono::seconds(10))) << core->Output();
  }
};

// The device carries our name and addresses, the core's rules lie in our range in both families,
// the exit server given by address is routed around the tunnel and its neighbour through it;
// after a stop the core has taken its rules and device away.
TEST(TunOnTheRealCore, DeviceRoutesAndRulesAsConfigured) {
  proxycore::TunOptions tun;
  tun.core_version = CoreVersion();
  TunCore c;
  ASSERT_NO_FATAL_FAILURE(c.Start(TestProfile(), tun));

  auto link = Ip({"-j", "addr", "show", "dev", std::string(proxycore::kTunInterfaceName)});
  ASSERT_EQ(link.code, 0) << link.output;
  std::vector<std::string> addresses;
  for (const json& l : json::parse(link.output)) {
    for (const json& a : l["addr_info"]) {
      if (a.value("scope", "") == "global") {
        addresses.push_back(a["local"].get<std::string>() + "/" +
                            std::to_string(a["prefixlen"].get<int>()));
      }
    }
  }
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{std::string(proxycore::kTunAddress4),
                                                 std::string(proxycore::kTunAddress6)}));

  for (const char* family : {"-4", "-6"}) {
    SCOPED_TRACE(family);
    const std::vector<int> prefs = RulePriorities(family);
    EXPECT_FALSE(prefs.empty());
    for (int p : prefs) {
      EXPECT_GE(p, proxycore::kTunRuleIndex);
      EXPECT_LE(p, proxycore::kTunRuleIndex + proxycore::kTunRuleSpan);
    }
  }
  auto table = Ip({"route", "show", "table", std::to_string(proxycore::kTunRouteTable)});
  EXPECT_NE(table.output.find(std::string("dev ") + std::string(proxycore::kTunInterfaceName)),
            std::string::npos)
      << table.output;

  const std::string via_tun = "dev " + std::string(proxycore::kTunInterfaceName);
  // TestProfile's exit server is 198.51.100.7.
  EXPECT_EQ(Ip({"route", "get", "198.51.100.7"}).output.find(via_tun), std::string::npos);
  EXPECT_NE(Ip({"route", "get", "198.51.100.8"}).output.find(via_tun), std::string::npos);
  EXPECT_NE(Ip({"-6", "route", "get", "2001:db8::8"}).output.find(via_tun), std::string::npos);

  ASSERT_TRUE(c.core->Signal(SIGTERM));
  ASSERT_EQ(c.core->Wait(std::chrono::seconds(10)), 0) << c.core->Output();
  EXPECT_NE(Ip({"link", "show", "dev", std::string(proxycore::kTunInterfaceName)}).code, 0);
  EXPECT_TRUE(RulePriorities("-4").empty());
  EXPECT_TRUE(RulePriorities("-6").empty());
}

// A query an app sends anywhere on port 53 is taken out of the tunnel by the core and answered
// through the route, by the remote server; the bootstrap server outside the tunnel never sees
// it. The remote and bootstrap servers are loopback listeners here, and the route is `direct`
// (the profile has nothing usable), so the remote server's connection shows what the core did.
TEST(TunOnTheRealCore, AppDNSGoesToTheRemoteServerThroughTheRoute) {
  int remote = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int bootstrap = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int app = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(remote, 0);
  ASSERT_GE(bootstrap, 0);
  ASSERT_GE(app, 0);
  struct Closer {
    std::vector<int> fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{{remote, bootstrap, app}};
  auto addr = [](const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  };
  sockaddr_in remote_addr = addr("127.0.0.2", 443), bootstrap_addr = addr("127.0.0.3", 53);
  ASSERT_EQ(::bind(remote, reinterpret_cast<sockaddr*>(&remote_addr), sizeof remote_addr), 0);
  ASSERT_EQ(::listen(remote, 4), 0);
  ASSERT_EQ(::bind(bootstrap, reinterpret_cast<sockaddr*>(&bootstrap_addr), sizeof bootstrap_addr),
            0);

  proxycore::TunOptions tun;
  tun.core_version = CoreVersion();
  tun.remote_dns = "127.0.0.2";
  tun.bootstrap_dns = "127.0.0.3";
  TunCore c;
  ASSERT_NO_FATAL_FAILURE(c.Start(json{{"prg", {{"host", "x"}}}}, tun));

  // example.com A, to an address nothing in this namespace answers on.
  const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 7,    'e',  'x',  'a',  'm',  'p',
                                 'l',  'e',  3,    'c',  'o',  'm',  0,    0x00, 0x01,
                                 0x00, 0x01};
  sockaddr_in anywhere = addr("192.0.2.53", 53);
  ASSERT_EQ(::sendto(app, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&anywhere),
                     sizeof anywhere),
            static_cast<ssize_t>(sizeof query))
      << std::strerror(errno);

  pollfd p{remote, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no connection to the remote DNS server\n"
                                     << c.core->Output();
  int conn = ::accept4(remote, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  closer.fds.push_back(conn);
  // DNS over HTTPS: the connection opens with a TLS handshake.
  pollfd h{conn, POLLIN, 0};
  ASSERT_EQ(::poll(&h, 1, 10000), 1);
  unsigned char first = 0;
  ASSERT_EQ(::recv(conn, &first, 1, 0), 1);
  EXPECT_EQ(first, 0x16) << "not a TLS handshake record";

  pollfd b{bootstrap, POLLIN, 0};
  EXPECT_EQ(::poll(&b, 1, 0), 0) << "the query reached the bootstrap server";
}

}  // namespace
}  // namespace lodestel::realcore
