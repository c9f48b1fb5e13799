// What the real core accepts. Every configuration variant the generator makes must pass the
// pinned core's `check` and start under `run`; the same documents, and a table of changes to
// them, go through the test double too, and the two must agree (each known divergence is a row
// with its reason). Runs in a network namespace of its own: `run` takes the fixed ports.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../proxycore/core_test_util.h"
#include "fakecore_process.h"
#include "net/context.h"
#include "proxycore/clash_client.h"
#include "proxycore/config_gen.h"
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
  return v;
}

class GeneratedVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(GeneratedVariants, CoreAndDoubleAcceptAndStart) {
  const Variant& v = GetParam();
  proxycore::OutboundReport report;
  auto text = proxycore::GenerateSingBoxConfig(0, v.secret, 0, 0, v.active_tag, v.low_data,
                                               v.low_data_auto_on_yc, v.split, v.profile, &report);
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
    TempDir dir;
    testing::WriteTextFile(dir.path() / "sing-box.json", *text);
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

TEST_P(DoubleFollowsCore, SameVerdict) {
  const Change& row = GetParam();
  auto text = proxycore::GenerateSingBoxConfig(0, "s3cret", 0, 0, "prg-reality", false, false,
                                               {"firefox"}, TestProfile());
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

INSTANTIATE_TEST_SUITE_P(Realcore, DoubleFollowsCore, ::testing::ValuesIn(Changes()),
                         TestName<::testing::TestParamInfo<Change>>);

}  // namespace
}  // namespace lodestel::realcore
