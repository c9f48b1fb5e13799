// The helper's privileged parts against the real kernel, as root in network and mount
// namespaces of the test's own: which core binary it trusts, how it drops privileges for the
// core, what it removes after a killed core, and what its firewall table lets out.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <algorithm>

#include "crypto/crypto.h"
#include "helper/core_launch.h"
#include "helper/core_store.h"
#include "helper/firewall.h"
#include "helper/leftovers.h"
#include "helper_rig.h"
#include "test_support.h"

#ifndef LODESTEL_PROBE_CORE
#error "LODESTEL_PROBE_CORE: the stand-in core's path"
#endif

namespace lodestel::helper {
namespace {

namespace fs = std::filesystem;
using testing::Probe;
using testing::RunCommand;
using testing::Sh;

// Reads the whole file as raw bytes, so it serves binaries, /proc files and the manifest alike; a
// file that cannot be opened yields an empty string rather than an error.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Root in namespaces of our own; /dev/net/tun usable by the user the core runs as, as Debian's
// udev leaves it (this machine's node is root's alone).
class Namespaces : public ::testing::Environment {
 public:
  // Runs once before any test. Every early return leaves ready false, and each test then skips
  // through REQUIRE_ROOT_NAMESPACES instead of failing halfway through the setup.
  void SetUp() override {
    if (geteuid() != 0 || std::getenv("LODESTEL_IN_NETNS") == nullptr) return;
    // A new mount namespace with / made recursively private keeps the tmpfs mounted over /dev/net
    // inside the test's namespace, so the host's own device directory is never touched.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    if (mount("tmpfs", "/dev/net", "tmpfs", 0, "mode=755") != 0) return;
    // Creates the tun character device node afresh on the tmpfs. The chmod that follows is needed
    // because mknod's mode is masked by the process umask, and the unprivileged core user must be
    // able to open it.
    if (mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200)) != 0) return;
    chmod("/dev/net/tun", 0666);
    ready = true;
  }
  static inline bool ready = false;
};

// Registering at static initialisation is what makes gtest call Namespaces::SetUp before the first
// test; the returned pointer is otherwise unused.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Namespaces);

// Expands to an if statement, so it must stand as a statement at the top of a test body.
#define REQUIRE_ROOT_NAMESPACES()                                                             \
  if (!Namespaces::ready) GTEST_SKIP() << "needs root in a network namespace (netns-run.sh)"

// A root-only directory in /run with a store in it: the probe core and its manifest.
class Store {
 public:
  // mkdtemp creates the directory with mode 0700. It is opened to 0755 so the good case has a
  // parent that root owns and no one else may write, and the trusted core user can still reach it.
  Store() {
    char tmpl[] = "/run/lodestel-store-XXXXXX";
    base_ = mkdtemp(tmpl);
    chmod(base_.c_str(), 0755);
    dir_ = base_ / "core";
    Reset();
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // A good store again.
  void Reset() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directory(dir_);
    chmod(dir_.c_str(), 0755);
    fs::copy_file(LODESTEL_PROBE_CORE, dir_ / "sing-box");
    chmod((dir_ / "sing-box").c_str(), 0755);
    sha_ = crypto::Sha256Hex(Slurp(dir_ / "sing-box"));
    WriteManifest(sha_);
  }
  // Writes a root-owned, world-readable manifest that maps sing-box to the given hash, so cases
  // can plant a wrong hash while leaving the binary alone.
  void WriteManifest(const std::string& sha) {
    lodestel::testing::WriteTextFile(dir_ / "bin_hashes.json", "{\"sing-box\": \" " + sha + "\"}");
    chmod((dir_ / "bin_hashes.json").c_str(), 0644);
  }
  const fs::path& base() const { return base_; }
  const fs::path& dir() const { return dir_; }
  const std::string& sha() const { return sha_; }

 private:
  fs::path base_;
  fs::path dir_;
  std::string sha_;
};

// One trust case: change damages a fresh store and returns the path to hand to OpenTrustedCore,
// and refusal is a substring the error message must contain.
struct TrustCase {
  const char* name;
  std::function<fs::path(Store&)> change;  // returns the store path to check
  const char* refusal;                     // empty: trusted
};

TEST(HelperCoreTrust, OnlyRootsOwnUnchangedBytesRun) {
  REQUIRE_ROOT_NAMESPACES();
  const TrustCase cases[] = {
      {"good", [](Store& s) { return s.dir(); }, ""},
      {"store owned by a user",
       [](Store& s) {
         chown(s.dir().c_str(), 65534, 65534);
         return s.dir();
       },
       "belongs to uid 65534"},
      {"store writable by its group",
       [](Store& s) {
         chmod(s.dir().c_str(), 0775);
         return s.dir();
       },
       "writable by other users"},
      {"parent writable by all",
       [](Store& s) {
         chmod(s.base().c_str(), 01777);
         return s.dir();
       },
       "writable by other users"},
      {"binary owned by a user",
       [](Store& s) {
         chown((s.dir() / "sing-box").c_str(), 65534, 65534);
         return s.dir();
       },
       "belongs to uid 65534"},
      {"binary writable by all",
       [](Store& s) {
         chmod((s.dir() / "sing-box").c_str(), 0757);
         return s.dir();
       },
       "writable by other users"},
      {"binary not executable",
       [](Store& s) {
         chmod((s.dir() / "sing-box").c_str(), 0644);
         return s.dir();
       },
       "not executable"},
      {"binary a link",
       [](Store& s) {
         fs::rename(s.dir() / "sing-box", s.base() / "elsewhere");
         fs::create_symlink(s.base() / "elsewhere", s.dir() / "sing-box");
         return s.dir();
       },
       "a symbolic link"},
      {"store reached through a link",
       [](Store& s) {
         fs::create_directory_symlink(s.dir(), s.base() / "link");
         return s.base() / "link";
       },
       "a symbolic link"},
      {"manifest missing",
       [](Store& s) {
         fs::remove(s.dir() / "bin_hashes.json");
         return s.dir();
       },
       "bin_hashes.json not trusted: open"},
      {"manifest owned by a user",
       [](Store& s) {
         chown((s.dir() / "bin_hashes.json").c_str(), 65534, 65534);
         return s.dir();
       },
       "belongs to uid 65534"},
      {"manifest without an entry",
       [](Store& s) {
         lodestel::testing::WriteTextFile(s.dir() / "bin_hashes.json", "{\"xray\": \"00\"}");
         return s.dir();
       },
       "no entry for sing-box"},
      {"hash mismatch",
       [](Store& s) {
         s.WriteManifest(std::string(64, 'a'));
         return s.dir();
       },
       "SHA-256 does not match"},
      {"bytes changed after the manifest",
       [](Store& s) {
         std::ofstream(s.dir() / "sing-box", std::ios::app) << "x";
         return s.dir();
       },
       "SHA-256 does not match"},
      {"relative path", [](Store&) { return fs::path("run/core"); }, "not an absolute path"},
      {"dot-dot in the path", [](Store& s) { return s.dir() / ".." / "core"; }, "\"..\" in the path"},
  };
  Store store;
  // Before each case, undoes what earlier cases did outside dir_: the parent's mode, the directory
  // link and the moved binary. Reset cannot do this, since it only rebuilds dir_.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chmod(store.base().c_str(), 0755);
    std::error_code ec;
    fs::remove(store.base() / "link", ec);
    fs::remove(store.base() / "elsewhere", ec);
    store.Reset();
    const fs::path path = c.change(store);
    auto core = OpenTrustedCore(path);
    // An empty refusal means the store must be trusted, and the opened core must report the same
    // hash that Reset computed, together with a valid descriptor.
    if (std::string(c.refusal).empty()) {
      ASSERT_TRUE(core) << core.error().message();
      EXPECT_EQ(core->sha256(), store.sha());
      EXPECT_GE(core->fd(), 0);
    } else {
      ASSERT_FALSE(core) << "trusted";
      EXPECT_NE(core.error().message().find(c.refusal), std::string::npos) << core.error().message();
    }
  }
}

// A failed lookup records a non-fatal failure and returns a default CoreUser, so the caller's
// launch goes on and shows its own error.
CoreUser Nobody() {
  auto u = LookUpUser(65534);
  EXPECT_TRUE(u) << u.error().message();
  return u ? *u : CoreUser{};
}

// Parses a /proc status file into name and value pairs trimmed at both ends. For example,
// "Uid:\t65534\t65534\t65534\t65534" becomes key "Uid" with the inner tabs kept, which is why the
// Uid and Gid checks join their four fields with tabs.
std::map<std::string, std::string> StatusOf(pid_t pid) {
  std::map<std::string, std::string> out;
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    out[line.substr(0, colon)] = v;
  }
  return out;
}

// Waits until the probe core has written `what` to its standard error (read end `fd`).
std::string WaitForOutput(int fd, const std::string& what) {
  // Returns whatever it has gathered on a 10-second poll timeout, at end of file or on a read
  // error, so the caller's find check fails and prints the partial output.
  std::string got;
  char buf[1024];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 10000) != 1) return got;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find(what) != std::string::npos) return got;
  }
}

// Owns a launched core for one test iteration. It signals the core through its pidfd and reaps it
// with waitpid, so no zombie survives into the next iteration or test.
struct Launched {
  LaunchedCore core;
  int err_fd = -1;
  ~Launched() {
    if (core.pidfd >= 0) {
      syscall(SYS_pidfd_send_signal, core.pidfd, SIGKILL, nullptr, 0);
      waitpid(core.pid, nullptr, 0);
      close(core.pidfd);
    }
    if (err_fd >= 0) close(err_fd);
  }
};

// Launches the probe core with its standard error on a pipe. The parent closes the write end right
// after the launch; otherwise the read end would never see end of file when the core exits.
Result<std::unique_ptr<Launched>> LaunchProbe(int exe_fd, const CoreUser& user) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Fail("pipe");
  LaunchPlan plan;
  plan.exe_fd = exe_fd;
  plan.args = {"sing-box", "run", "-c", "stdin"};
  plan.stderr_fd = p[1];
  plan.user = user;
  // The core's PATH is set to this directory, and the exact environment check in the launch test
  // expects it.
  plan.empty_path_dir = "/nonexistent-bin";
  auto r = LaunchCore(plan);
  close(p[1]);
  if (!r) {
    close(p[0]);
    return Fail(r.error());
  }
  auto l = std::make_unique<Launched>();
  l->core = *r;
  l->err_fd = p[0];
  return l;
}

TEST(HelperCoreLaunch, TheCoreRunsAsTheUserWithOnlyNetAdmin) {
  REQUIRE_ROOT_NAMESPACES();
  Store store;
  auto core = OpenTrustedCore(store.dir());
  ASSERT_TRUE(core) << core.error().message();
  // What the helper's own environment holds must not reach the core.
  lodestel::testing::ScopedEnv sudo("SUDO_UID", "0");
  lodestel::testing::ScopedEnv nft("DISABLE_NFTABLES", "1");
  lodestel::testing::ScopedEnv secret("LODESTEL_SECRET", "hunter2");
  // Root is included to show that even uid 0 comes out with the same single capability as the
  // unprivileged users.
  for (uid_t uid : {65534u, 1u, 0u}) {
    SCOPED_TRACE(uid);
    auto user = LookUpUser(uid);
    ASSERT_TRUE(user) << user.error().message();
    auto launched = LaunchProbe(core->fd(), *user);
    ASSERT_TRUE(launched) << launched.error().message();
    const std::string out = WaitForOutput((*launched)->err_fd, "probe-core: ready");
    ASSERT_NE(out.find("probe-core: ready"), std::string::npos) << out;
    // It could make the tun and its rules: the one capability is effective.
    EXPECT_NE(out.find("tun lodestel0, rules"), std::string::npos) << out;
    const auto st = StatusOf((*launched)->core.pid);
    const std::string u = std::to_string(uid);
    const std::string g = std::to_string(user->gid);
    // The four /proc fields are the real, effective, saved and filesystem ids; all four must be
    // the target user's id.
    EXPECT_EQ(st.at("Uid"), u + "\t" + u + "\t" + u + "\t" + u);
    EXPECT_EQ(st.at("Gid"), g + "\t" + g + "\t" + g + "\t" + g);
    std::string groups;
    // Builds the supplementary groups space-separated, the way /proc prints them; a user with no
    // groups gives an empty string.
    for (gid_t x : user->groups) groups += (groups.empty() ? "" : " ") + std::to_string(x);
    EXPECT_EQ(st.at("Groups"), groups);
    for (const char* cap : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
      // Only the CAP_NET_ADMIN bit (bit 12) may be set, in the bounding and ambient sets as well
      // as the others, so the core has no capability it could gain later.
      EXPECT_EQ(st.at(cap), "0000000000001000") << cap;
    }
    EXPECT_EQ(st.at("NoNewPrivs"), "1");
    std::string env = Slurp("/proc/" + std::to_string((*launched)->core.pid) + "/environ");
    std::replace(env.begin(), env.end(), '\0', '\n');
    EXPECT_EQ(env, "HOME=" + user->home + "\nUSER=" + user->name + "\nLOGNAME=" + user->name +
                       "\nXDG_RUNTIME_DIR=/run/user/" + u + "\nPATH=/nonexistent-bin\nLANG=C.UTF-8\n");
    // The bytes running are the ones checked.
    EXPECT_EQ(crypto::Sha256Hex(Slurp("/proc/" + std::to_string((*launched)->core.pid) + "/exe")), store.sha());
    // The tun is deleted and the core killed before RemoveCoreLeftovers runs, so the next uid
    // iteration starts with no link and no rules.
    RunCommand({"sh", "-c", "ip link del lodestel0 2>/dev/null; true"});
    launched->reset();
    ASSERT_TRUE(RemoveCoreLeftovers());
  }
}

TEST(HelperCoreLaunch, ABinarySwappedAfterTheCheckIsNotWhatRuns) {
  REQUIRE_ROOT_NAMESPACES();
  Store store;
  auto core = OpenTrustedCore(store.dir());
  ASSERT_TRUE(core) << core.error().message();
  // Root could swap it; the helper must still run what it hashed.
  fs::copy_file("/bin/true", store.base() / "swap");
  fs::rename(store.base() / "swap", store.dir() / "sing-box");
  auto launched = LaunchProbe(core->fd(), Nobody());
  ASSERT_TRUE(launched) << launched.error().message();
  const std::string out = WaitForOutput((*launched)->err_fd, "probe-core: ready");
  EXPECT_NE(out.find("probe-core: ready"), std::string::npos) << out;
  EXPECT_EQ(crypto::Sha256Hex(Slurp("/proc/" + std::to_string((*launched)->core.pid) + "/exe")), store.sha());
  launched->reset();
  ASSERT_TRUE(RemoveCoreLeftovers());
}

TEST(HelperCoreLaunch, FailuresNameTheStepAndNothingRuns) {
  REQUIRE_ROOT_NAMESPACES();
  // A negative descriptor is refused before anything is started, with its own message.
  auto nothing = LaunchCore({.exe_fd = -1, .args = {"x"}, .user = Nobody()});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "core launch: no program");
  // A descriptor of a file that cannot be executed: the exec step fails in the child.
  Store store;
  // The manifest's mode is 0644 with no execute bit, so the exec step fails in the child with
  // EACCES, and that failure is reported as the strerror text.
  const int fd = open((store.dir() / "bin_hashes.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = LaunchProbe(fd, Nobody());
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "core launch: exec: Permission denied");
}

TEST(HelperLeftovers, OnlyOurRuleRangeAndRouteTableGo) {
  REQUIRE_ROOT_NAMESPACES();
  auto setup = Sh(
      "ip link add lt-d0 type veth peer name lt-d1; ip link set lt-d0 up; ip link set lt-d1 up; ip addr add 10.9.0.1/24 dev lt-d0\n"
      "ip -6 addr add fd09::1/64 dev lt-d0 nodad\n"
      // What a killed core leaves: rules in 9300..9310 in both families, routes in 2187.
      "ip route add default dev lt-d0 table 2187; ip -6 route add default dev lt-d0 table 2187\n"
      "ip rule add pref 9300 to 172.19.0.0/30 lookup 2187\n"
      "ip rule add pref 9301 lookup 2187 suppress_prefixlength 0\n"
      "ip rule add pref 9301 not dport 53 lookup main suppress_prefixlength 0\n"
      "ip rule add pref 9310 lookup main\n"
      "ip -6 rule add pref 9300 unreachable\n"
      // Another program's: just outside the range, and sing-box's default range and table.
      "ip route add default dev lt-d0 table 2022\n"
      "ip rule add pref 9000 lookup 2022; ip rule add pref 9299 lookup 2022\n"
      "ip rule add pref 9311 lookup 2022; ip -6 rule add pref 9311 unreachable\n");
  ASSERT_EQ(setup.status, 0) << setup.output;
  // The expected counts follow from the setup. The rules inside 9300..9310 are four in IPv4 (9300,
  // two at 9301, 9310) and one in IPv6, giving 5. The routes are the IPv4 and IPv6 defaults in
  // table 2187, giving 2.
  auto removed = RemoveCoreLeftovers();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->rules, 5);
  EXPECT_EQ(removed->routes, 2);
  const std::string rules4 = RunCommand({"ip", "rule"}).output;
  const std::string rules6 = RunCommand({"ip", "-6", "rule"}).output;
  for (const char* ours : {"9300:", "9301:", "9310:"}) {
    EXPECT_EQ(rules4.find(ours), std::string::npos) << rules4;
    EXPECT_EQ(rules6.find(ours), std::string::npos) << rules6;
  }
  for (const char* theirs : {"9000:", "9299:", "9311:"}) EXPECT_NE(rules4.find(theirs), std::string::npos) << rules4;
  EXPECT_NE(rules6.find("9311:"), std::string::npos) << rules6;
  EXPECT_EQ(RunCommand({"ip", "route", "show", "table", "2187"}).output, "");
  EXPECT_EQ(RunCommand({"ip", "-6", "route", "show", "table", "2187"}).output, "");
  EXPECT_NE(RunCommand({"ip", "route", "show", "table", "2022"}).output.find("lt-d0"), std::string::npos);
  // A second pass finds nothing left, so calling it when nothing is there still succeeds and
  // reports zero.
  auto again = RemoveCoreLeftovers();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rules + again->routes, 0);
  // Clears the other program's rules; deleting one end of the veth pair removes its peer as well.
  Sh("ip rule del pref 9000; ip rule del pref 9299; ip rule del pref 9311; ip -6 rule del pref 9311;"
     " ip link del lt-d0");
}

// The kill-switch matrix: one row per kind of traffic, the outcome without the table and with
// it (with and without the local network allowed).
struct KillSwitchRow {
  // Each outcome string is the exact text Probe returns for that traffic in that state; reaches is
  // the single line the peer's listener must record when the traffic is let through.
  const char* name;
  bool udp;
  const char* host;
  int port;
  std::uint32_t mark;
  const char* open;     // no table
  const char* lan;      // table, local network allowed
  const char* no_lan;   // table, local network blocked
  const char* reaches;  // what the peer's listener sees when let through ("" none)
};

const KillSwitchRow kKillSwitchRows[] = {
    {"web v4", false, testing::kWeb4, 80, 0, "OK", "refused", "refused", "tcp 203.0.113.80:80"},
    {"web v6", false, testing::kWeb6, 80, 0, "OK", "refused", "refused", "tcp 2001:db8:80::80:80"},
    {"udp v4", true, testing::kWeb4, 443, 0, "refused", "denied", "denied", ""},
    {"server in the set", false, testing::kServer4, 443, 0, "OK", "OK", "OK", "tcp 198.51.100.10:443"},
    {"server, other port", false, testing::kServer4, 80, 0, "OK", "refused", "refused", "tcp 198.51.100.10:80"},
    {"local host", false, testing::kLanPeer, 80, 0, "OK", "OK", "refused", "tcp 192.168.77.2:80"},
    {"DNS to the local router", true, testing::kLanPeer, 53, 0, "OK", "denied", "denied", "udp 192.168.77.2:53"},
    {"DNS to a public resolver", true, testing::kDns4, 53, 0, "OK", "denied", "denied", "udp 198.51.100.53:53"},
    // Dropped, not rejected: a resolver that got an answer would not try the next one.
    {"DNS over TCP", false, testing::kDns4, 53, 0, "refused", "timeout", "timeout", ""},
    {"the core's marked socket", false, testing::kWeb4, 80, testing::kMark, "OK", "OK", "OK", "tcp 203.0.113.80:80"},
    {"the core's marked DNS", true, testing::kDns4, 53, testing::kMark, "OK", "OK", "OK", "udp 198.51.100.53:53"},
};

// A program without CAP_NET_ADMIN cannot take the core's mark: what lets the firewall trust it.
std::string ForgeMarkAsUser() {
  // Gid is dropped before uid, since after setresuid to 65534 the child could no longer change its
  // groups. If the drop fails, the child exits without writing, which gives an empty result and
  // fails the check.
  int p[2];
  if (pipe(p) != 0) return "pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    const std::string r = Probe(false, testing::kWeb4, 80, testing::kMark);
    (void)!write(p[1], r.data(), r.size());
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[128];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(HelperKillSwitch, LetsOutOnlyTheTunnelTheCoreAndTheServers) {
  REQUIRE_ROOT_NAMESPACES();
  testing::PeerNet peer;
  ASSERT_TRUE(peer.ok()) << peer.setup_output();
  const KillSwitchRules rules{{{testing::kServer4, false, 443}}, true};
  const KillSwitchRules rules_no_lan{{{testing::kServer4, false, 443}}, false};
  struct Phase {
    const char* name;
    std::function<Status()> apply;
    // A pointer to a KillSwitchRow member picks which column of every row this phase expects.
    const char* KillSwitchRow::*expect;
  };
  // The order matters. The first removal establishes a clean start, the second apply checks that a
  // live table is replaced, and the last two removals check that removing an absent table still
  // succeeds.
  const Phase phases[] = {
      {"no table", [] { return RemoveKillSwitch(); }, &KillSwitchRow::open},
      {"table", [&] { return ApplyKillSwitch(rules); }, &KillSwitchRow::lan},
      {"table replaced, no local network", [&] { return ApplyKillSwitch(rules_no_lan); }, &KillSwitchRow::no_lan},
      {"removed", [] { return RemoveKillSwitch(); }, &KillSwitchRow::open},
      {"removed again", [] { return RemoveKillSwitch(); }, &KillSwitchRow::open},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    auto st = phase.apply();
    ASSERT_TRUE(st) << st.error().message();
    auto present = KillSwitchPresent();
    ASSERT_TRUE(present);
    // A table must be present exactly when the phase expects something other than the open column.
    EXPECT_EQ(*present, phase.expect != &KillSwitchRow::open);
    for (const auto& row : kKillSwitchRows) {
      SCOPED_TRACE(row.name);
      peer.TakeHits();
      const std::string want = row.*phase.expect;
      EXPECT_EQ(Probe(row.udp, row.host, row.port, row.mark), want);
      const auto hits = peer.TakeHits();
      // Nothing held back may reach the other side.
      if (want == "OK") {
        // Traffic let through must reach the peer exactly once, as the row's reaches line;
        // anything held back must leave no hit at all.
        EXPECT_EQ(hits, std::vector<std::string>{row.reaches});
      } else {
        // hits.front() is evaluated only when the expectation fails, and then hits is not empty.
        EXPECT_TRUE(hits.empty()) << hits.front();
      }
    }
    // Checked in every phase, with and without the table, since the firewall lets marked traffic
    // out on the strength of this refusal.
    EXPECT_EQ(ForgeMarkAsUser(), "mark denied");
  }
}

TEST(HelperKillSwitch, TheRulesAreValidForEveryShape) {
  REQUIRE_ROOT_NAMESPACES();
  const std::vector<ServerEndpoint> none;
  const std::vector<ServerEndpoint> both = {{"198.51.100.10", false, 443}, {"2001:db8::10", true, 8443},
                                            {"198.51.100.11", false, 443}};
  // Covers every combination of an empty and a mixed-family server list with the local network
  // allowed or blocked, each apply replacing the one before it.
  for (const auto& servers : {none, both}) {
    for (bool lan : {true, false}) {
      const KillSwitchRules rules{servers, lan};
      // Putting the rendered ruleset in the trace shows exactly which text the kernel refused if
      // an apply fails.
      SCOPED_TRACE(RenderKillSwitch(rules));
      auto st = ApplyKillSwitch(rules);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(*KillSwitchPresent());
    }
  }
  // After the last shape, removal must leave no table behind.
  ASSERT_TRUE(RemoveKillSwitch());
  EXPECT_FALSE(*KillSwitchPresent());
}

}  // namespace
}  // namespace lodestel::helper
