// A chaos campaign against the real `lodestel` process: a private Xvfb display, an isolated
// GSettings keyfile holding the user's own proxy, the loopback mirror publishing the real sing-box
// core (or the test double) and real servers for every route (server_rig.h). Each cycle starts
// the app, starts one operation (connect, switch, re-probe, recovery, disconnect, quit, a kill
// switch toggle), SIGKILLs the app or the core at a random moment of it, and then checks what
// the user would meet:
//   - while the app says "connected", bytes flow through the core and the route the dial names;
//   - the app settles (no "connecting" forever), and "error"/"disconnected" leave the proxy as
//     the kill switch's rules say;
//   - after a kill of the app no core runs without it, and the next start gives the user's proxy
//     back; after a quit the proxy is the user's, no backup, no core;
//   - no temporary files, and settings.json still loads.
// Every cycle draws its choices from a seed of its own, printed with the cycle; a fault names the
// seed, and LODESTEL_CHAOS_SEED=<seed> LODESTEL_CHAOS_CYCLES=1 plays that cycle's choices again
// (the moment of the kill is a delay after the operation starts, so timing itself can differ).
//   LODESTEL_CHAOS_CYCLES  cycles to run (default 20)
//   LODESTEL_CHAOS_SEED    seed of the first cycle (default: from the clock)
//   LODESTEL_CHAOS_TABLE   a file the summary table is written to as well
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../backend/engine_rig.h"
#include "../desktop/desktop_harness.h"
#include "../realcore/server_rig.h"
#include "base/json_util.h"
#include "settings/settings.h"
#include "test_support.h"

namespace lodestel::realcore {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

constexpr auto kStartTimeout = 90s;  // a sanitised build under load starts slowly
constexpr auto kSettleTimeout = 90s;
const std::string kUsers = "manual proxy.corp.example:3128";
const std::string kOurs = "manual 127.0.0.1:13808";

enum class Op { kConnect, kSwitch, kReprobe, kRecovery, kDisconnect, kQuit, kToggle };
constexpr Op kOps[] = {Op::kConnect,    Op::kSwitch, Op::kReprobe, Op::kRecovery,
                       Op::kDisconnect, Op::kQuit,   Op::kToggle};
const char* Name(Op op) {
  switch (op) {
    case Op::kConnect: return "connect";
    case Op::kSwitch: return "switch";
    case Op::kReprobe: return "reprobe";
    case Op::kRecovery: return "recovery";
    case Op::kDisconnect: return "disconnect";
    case Op::kQuit: return "quit";
    case Op::kToggle: return "kill-switch toggle";
  }
  return "?";
}

struct Fault {
  std::uint64_t seed = 0;
  std::string kind;
  std::string detail;
};

// Servers, mirror and display, made once: the servers' keys and the core's archive are slow.
class Campaign : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::getenv("LODESTEL_IN_NETNS"), nullptr)
        << "run through scripts/netns-run.sh: the servers take fixed ports";
    root = std::make_unique<testing::TempDir>();
    rig = std::make_unique<ServerRig>(root->path() / "servers");
    fs::create_directories(root->path() / "servers");
    ASSERT_TRUE(rig->Start()) << "server rig";
    cert_env = std::make_unique<testing::ScopedEnv>("SSL_CERT_FILE", rig->CertBundle().string());
    mirror = std::make_unique<testmirror::TestMirror>();
    ASSERT_TRUE(backend::PublishProfileAndCore(*mirror, rig->Profile(), CorePath()));
    xvfb = std::make_unique<testing::Xvfb>();
    ASSERT_TRUE(xvfb->ok()) << "Xvfb did not start";
  }
  void TearDown() override {
    xvfb.reset();
    mirror.reset();
    cert_env.reset();
    rig.reset();
    root.reset();
  }

  std::unique_ptr<testing::TempDir> root;
  std::unique_ptr<ServerRig> rig;
  std::unique_ptr<testing::ScopedEnv> cert_env;
  std::unique_ptr<testmirror::TestMirror> mirror;
  std::unique_ptr<testing::Xvfb> xvfb;
};

Campaign* const kCampaign =
    static_cast<Campaign*>(::testing::AddGlobalTestEnvironment(new Campaign));

// One user's home, kept across cycles: what one cycle leaves behind, the next start meets.
class Home {
 public:
  explicit Home(fs::path dir) : dir_(std::move(dir)) {
    testing::WriteUsersProxy(Keyfile());
  }
  fs::path Path() const { return dir_ / "home"; }
  fs::path Keyfile() const { return testing::SessionKeyfile(Path()); }
  fs::path Runtime() const { return Path() / "data" / "Lodestel" / "runtime"; }
  fs::path StateFile() const { return dir_ / "state.json"; }
  fs::path PageFile() const { return dir_ / "page.txt"; }
  fs::path Script() const { return dir_ / "act.js"; }

  // "mode host:port" of the keyfile's proxy settings, as GSettings would read them.
  std::string Proxy() const { return testing::KeyfileProxy(Keyfile()); }
  bool HasBackup() const { return fs::exists(Runtime() / "proxy_backup.json"); }

  std::unique_ptr<testing::Child> Launch(std::vector<std::string> args, const std::string& log) {
    std::error_code ec;
    fs::remove(StateFile(), ec);
    fs::remove(PageFile(), ec);
    fs::remove(Script(), ec);
    std::map<std::string, std::string> env = {
        {"DISPLAY", kCampaign->xvfb->display()},
        {"WAYLAND_DISPLAY", ""},
        {"ZELQ_RUNTIME_DIR", ""},
        {"ZELQ_TEST_INSTANCE_ID", "chaos-" + std::to_string(getpid())},
        {"LODESTEL_TEST_STATE_FILE", StateFile().string()},
        {"LODESTEL_TEST_PAGE_FILE", PageFile().string()},
        {"LODESTEL_TEST_PAGE_SCRIPT", Script().string()},
        {"LODESTEL_TEST_MIRROR", kCampaign->mirror->BaseUrl()},
        {"LODESTEL_TEST_MIRROR_KEY", kCampaign->mirror->PublicKeySpkiB64()},
        {"HOME", Path().string()},
        {"XDG_CACHE_HOME", (Path() / "cache").string()},
        {"XDG_DATA_HOME", (Path() / "data").string()},
        {"XDG_CONFIG_HOME", (Path() / "config").string()},
        {"XDG_RUNTIME_DIR", ""},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"DBUS_SESSION_BUS_ADDRESS", ""}};
    return std::make_unique<testing::Child>(LODESTEL_EXE, args, env, dir_ / log);
  }

  json State() const {
    std::error_code ec;
    if (!fs::exists(StateFile(), ec)) return json();
    json s = ParseJsonLenient(testing::ReadTextFile(StateFile()));
    return s.is_object() && s["state"].is_object() ? s["state"] : json();
  }
  bool PageLoaded() const {
    std::error_code ec;
    if (!fs::exists(PageFile(), ec)) return false;
    json page = ParseJsonLenient(testing::ReadTextFile(PageFile()));
    return page.is_object() && !page.value("dial", "").empty();
  }
  // Runs `js` in the page as a user's click would; true once the page took it.
  bool Act(const std::string& js) {
    testing::WriteTextFile(Script(), js);
    return WaitUntil([&] { return !fs::exists(Script()); }, 10s);
  }

  // Process ids whose executable is the provisioned core.
  std::vector<pid_t> Cores() const { return testing::ProcessesOf(Runtime() / "bin" / "sing-box"); }
  // Files a write cut short left behind: ".<name>.<digits>.tmp".
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(Runtime(), ec)) {
      const std::string name = e.path().filename();
      if (name.starts_with(".") && name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  }
  void SetSettings(bool auto_connect, bool kill_switch) {
    json s = json::object();
    std::error_code ec;
    if (fs::exists(Runtime() / "settings.json", ec)) {
      s = ParseJsonLenient(testing::ReadTextFile(Runtime() / "settings.json"));
      if (!s.is_object()) s = json::object();
    }
    s["auto_connect"] = auto_connect;
    s["kill_switch_enabled"] = kill_switch;
    testing::WriteTextFile(Runtime() / "settings.json", s.dump());
  }
  std::string Log(const std::string& name) const {
    std::error_code ec;
    return fs::exists(dir_ / name, ec) ? testing::ReadTextFile(dir_ / name) : "";
  }

 private:
  fs::path dir_;
};

std::string Status(const json& s) { return s.is_object() ? s.value("status", "") : ""; }

// One cycle's run; every fault it meets is added to `faults`.
class Cycle {
 public:
  Cycle(Home& home, std::uint64_t seed, std::vector<Fault>& faults)
      : home_(home), seed_(seed), rng_(seed), faults_(faults) {}

  Op op() const { return op_; }
  bool kill_app() const { return kill_app_; }

  void Run() {
    op_ = kOps[Pick(std::size(kOps))];
    kill_app_ = Pick(2) == 0;
    kill_switch_ = Pick(2) == 0;
    // A connect starts either at start-up (auto-connect) or from the page.
    const bool auto_connect = Pick(2) == 0;
    const auto kill_after = std::chrono::milliseconds(Pick(3000));
    home_.SetSettings(auto_connect, kill_switch_);
    app_ = home_.Launch({}, "app.log");
    if (!WaitUntil([&] { return home_.PageLoaded(); }, kStartTimeout)) {
      return Add("start", "the page never loaded; log:\n" + Tail(home_.Log("app.log")));
    }
    const bool needs_connection = op_ != Op::kConnect && (op_ != Op::kQuit || Pick(2) == 0);
    if (op_ == Op::kConnect && auto_connect) {
      // The connect at start-up is the operation: the kill lands somewhere in it.
    } else if (op_ == Op::kConnect || (needs_connection && !auto_connect)) {
      if (!home_.Act("window.zelq.vpn.Connect();")) return Add("start", "the page took no script");
    }
    if (needs_connection) {
      json s;
      if (!WaitUntil([&] { s = home_.State(); return Status(s) == "connected"; }, kSettleTimeout)) {
        return Add("connect", "no \"connected\" before the operation: " + s.dump());
      }
      Observe(2s);  // a connected app carries traffic before anything else happens
    }

    switch (op_) {
      case Op::kConnect: break;
      case Op::kSwitch: Act("window.zelq.vpn.ForceSwitch();"); break;
      case Op::kReprobe: Act("window.zelq.vpn.ReprobeAll();"); break;
      case Op::kDisconnect: Act("window.zelq.vpn.Disconnect();"); break;
      case Op::kToggle:
        kill_switch_ = !kill_switch_;
        Act(std::string("window.zelq.vpn.SetDesktopOptions({killSwitch: ") +
            (kill_switch_ ? "true" : "false") + "});");
        break;
      case Op::kRecovery:
        for (pid_t pid : home_.Cores()) kill(pid, SIGKILL);
        break;
      case Op::kQuit: app_->Signal(SIGTERM); break;
    }
    std::this_thread::sleep_for(kill_after);

    if (kill_app_) {
      app_->Signal(SIGKILL);
      app_->Wait(10s);
      AfterAppKilled();
    } else {
      for (pid_t pid : home_.Cores()) kill(pid, SIGKILL);
      if (op_ == Op::kQuit) {
        Quitted();
      } else {
        Settle();
        app_->Signal(SIGTERM);
        Quitted();
      }
    }
    CheckAtRest();
  }

 private:
  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  void Add(std::string kind, std::string detail) {
    faults_.push_back({seed_, std::move(kind), std::move(detail)});
  }
  void Act(const std::string& js) {
    if (!home_.Act(js)) Add("page", "the page did not take: " + js);
  }
  static std::string Tail(const std::string& s) {
    return s.size() > 3000 ? "…" + s.substr(s.size() - 3000) : s;
  }

  // "connected" must mean the route it names carries the bytes. A state read just before the app
  // noticed a change may be stale: a failure counts once it holds for the same state a moment
  // later.
  bool CheckTraffic(const json& s) {
    const std::string tag = s.value("activeTag", "");
    std::string who = WhoAnswers();
    if (who == tag) return true;
    std::this_thread::sleep_for(1500ms);
    json again = home_.State();
    if (Status(again) != "connected" || again.value("activeTag", "") != tag) return true;
    who = WhoAnswers();
    if (who == tag) return true;
    Add(who.empty() ? "connected without traffic" : "dial names another route",
        "the app says connected on " + tag + ", the core answered \"" + who + "\": " + s.dump());
    return false;
  }
  // Watches the app for `span`, checking traffic whenever it says "connected".
  void Observe(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end && app_->Running()) {
      json s = home_.State();
      if (Status(s) == "connected" && !CheckTraffic(s)) return;
      std::this_thread::sleep_for(300ms);
    }
  }

  // The core was killed under a running app: it must settle on something true.
  void Settle() {
    json s;
    const auto end = std::chrono::steady_clock::now() + kSettleTimeout;
    while (true) {
      s = home_.State();
      const std::string st = Status(s);
      if (st == "connected") {
        if (!CheckTraffic(s)) return;
        break;
      }
      if (st == "disconnected" || st == "error") break;
      if (std::chrono::steady_clock::now() > end) {
        return Add("stuck", "still \"" + st + "\" after the core was killed: " + s.dump());
      }
      std::this_thread::sleep_for(300ms);
    }
    Observe(3s);
    s = home_.State();
    const std::string st = Status(s);
    // The proxy the settled state allows.
    std::string want;
    if (st == "connected") want = kOurs;
    if (st == "disconnected") want = kUsers;
    if (st == "error") want = s.value("killSwitch", false) ? kOurs : kUsers;
    if (!want.empty() && !WaitUntil([&] { return home_.Proxy() == want; }, 5s)) {
      Add("proxy", "\"" + st + "\" with the proxy at " + home_.Proxy() + ": " + s.dump());
    }
    if (st == "disconnected" && home_.HasBackup()) Add("backup left", "disconnected: " + s.dump());
  }

  void Quitted() {
    auto code = app_->Wait(60s);
    if (!code) {
      Add("quit", "the app did not end within 60 s of SIGTERM");
      app_->Signal(SIGKILL);
      app_->Wait(10s);
      return AfterAppKilled();
    }
    if (*code != 0) {
      Add("quit", "exit status " + std::to_string(*code) + "; log:\n" + Tail(home_.Log("app.log")));
    }
    if (home_.Proxy() != kUsers) Add("proxy", "after quitting: " + home_.Proxy());
    if (home_.HasBackup()) Add("backup left", "after quitting");
  }

  void AfterAppKilled() {
    if (!WaitUntil([&] { return home_.Cores().empty(); }, 2s)) {
      Add("orphan core", "a core outlived the killed app");
      for (pid_t pid : home_.Cores()) kill(pid, SIGKILL);
    }
    CheckSettingsLoad();
    // A plain start repairs what the kill left.
    home_.SetSettings(false, kill_switch_);
    auto again = home_.Launch({}, "again.log");
    // The repair runs before the window is made: once the page is up, it is done.
    if (!WaitUntil([&] { return home_.PageLoaded(); }, kStartTimeout)) {
      Add("start", "the repairing start never loaded its page; log:\n" +
                       Tail(home_.Log("again.log")));
    } else if (!WaitUntil([&] { return home_.Proxy() == kUsers && !home_.HasBackup(); }, 5s)) {
      Add("repair", "the next start left the proxy at " + home_.Proxy() +
                        (home_.HasBackup() ? " with a backup" : "") + "; log:\n" +
                        Tail(home_.Log("again.log")));
    }
    again->Signal(SIGTERM);
    auto code = again->Wait(60s);
    if (code != 0) {
      Add("quit", "the repairing start " +
                      (code ? "ended with status " + std::to_string(*code) : "did not end") +
                      "; log:\n" + Tail(home_.Log("again.log")));
    }
    if (!code) {
      again->Signal(SIGKILL);
      again->Wait(10s);
    }
  }

  void CheckSettingsLoad() {
    auto s = settings::LoadSettings(home_.Runtime().string());
    if (!s) Add("settings", "settings.json does not load: " + s.error().message());
  }

  void CheckAtRest() {
    if (auto cores = home_.Cores(); !cores.empty()) {
      Add("orphan core", "a core runs with no app");
      for (pid_t pid : cores) kill(pid, SIGKILL);
    }
    if (auto tmp = home_.TempFiles(); !tmp.empty()) {
      Add("temporary files", tmp.front() + (tmp.size() > 1 ? " and more" : ""));
      for (const auto& e : fs::recursive_directory_iterator(home_.Runtime())) {
        const std::string name = e.path().filename();
        if (name.starts_with(".") && name.ends_with(".tmp")) fs::remove(e.path());
      }
    }
    CheckSettingsLoad();
    if (home_.Proxy() != kUsers) Add("proxy", "at rest: " + home_.Proxy());
  }

  Home& home_;
  const std::uint64_t seed_;
  std::mt19937_64 rng_;
  std::vector<Fault>& faults_;
  std::unique_ptr<testing::Child> app_;
  Op op_ = Op::kConnect;
  bool kill_app_ = false;
  bool kill_switch_ = false;
};

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

TEST(Chaos, KillsAtRandomMomentsLeaveNothingUntrue) {
  const std::uint64_t cycles = EnvNumber("LODESTEL_CHAOS_CYCLES", 20);
  const std::uint64_t first_seed = EnvNumber(
      "LODESTEL_CHAOS_SEED",
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  Home home(kCampaign->root->path() / "user");
  std::vector<Fault> faults;
  // Cycles and faults by operation and victim.
  std::map<std::string, std::pair<int, int>> table;
  for (std::uint64_t i = 0; i < cycles; ++i) {
    const std::uint64_t seed = first_seed + i;
    const std::size_t before = faults.size();
    Cycle c(home, seed, faults);
    c.Run();
    const std::string row =
        std::string(Name(c.op())) + " / " + (c.kill_app() ? "app killed" : "core killed");
    table[row].first++;
    table[row].second += static_cast<int>(faults.size() - before);
    std::printf("cycle %llu seed %llu: %s: %zu fault(s)\n", static_cast<unsigned long long>(i),
                static_cast<unsigned long long>(seed), row.c_str(), faults.size() - before);
    std::fflush(stdout);
  }

  std::ostringstream out;
  out << "core " << CoreVersion() << ", cycles " << cycles << ", first seed " << first_seed
      << "\n";
  out << "operation / victim                     cycles  faults\n";
  for (const auto& [row, n] : table) {
    char line[128];
    std::snprintf(line, sizeof line, "%-38s %6d  %6d\n", row.c_str(), n.first, n.second);
    out << line;
  }
  std::map<std::string, int> kinds;
  for (const auto& f : faults) kinds[f.kind]++;
  out << "faults by kind:" << (kinds.empty() ? " none" : "") << "\n";
  for (const auto& [kind, n] : kinds) out << "  " << kind << ": " << n << "\n";
  std::printf("%s", out.str().c_str());
  if (const char* path = std::getenv("LODESTEL_CHAOS_TABLE"); path && *path) {
    std::ofstream(path, std::ios::app) << out.str();
  }
  for (const auto& f : faults) {
    ADD_FAILURE() << f.kind << " (seed " << f.seed << "): " << f.detail;
  }
}

}  // namespace
}  // namespace lodestel::realcore
