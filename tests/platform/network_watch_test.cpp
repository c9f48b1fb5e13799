// The network watcher against real sources: links and routes changed with `ip` in the test's own
// network namespace (rtnetlink), and scripted logind and NetworkManager peers emitting real
// signals on a private system bus.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus_daemon.h"
#include "platform/network_watch.h"
#include "scripted_system_services.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

using Kind = NetworkEvent::Kind;
using lodestel::testing::ScopedEnv;
using namespace std::chrono_literals;

// Caps each Next, so a missing event fails the step after 10 s instead of hanging the test.
constexpr auto kWait = 10s;

// What the watcher delivered, in order.
class Recorder {
 public:
  // The handler captures this; every test declares rec before the watcher, so the watcher, and
  // with it the handler, is destroyed first.
  NetworkEventHandler Handler() {
    return [this](const NetworkEvent& e) {
      {
        // The lock is released before notify_all, so a waiting Next can take the mutex at once.
        std::lock_guard lock(mu_);
        events_.push_back(e);
      }
      cv_.notify_all();
    };
  }
  // The next event, or nullopt when none came within kWait.
  std::optional<NetworkEvent> Next() {
    std::unique_lock lock(mu_);
    // The predicate covers both an event queued before the wait began and spurious wake-ups; false
    // comes back only if the queue is still empty after kWait.
    if (!cv_.wait_for(lock, kWait, [&] { return !events_.empty(); })) return std::nullopt;
    // Events come out in arrival order, so each step is checked against the earliest event not yet
    // taken.
    NetworkEvent e = events_.front();
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<NetworkEvent> events_;
};

// Used in failure messages, e.g. the kind's name, " from rtnetlink: " and the detail text.
std::string Describe(const std::optional<NetworkEvent>& e) {
  if (!e) return "(none)";
  return std::string(NetworkEventKindName(e->kind)) + " from " + e->source + ": " + e->detail;
}

// A step: commands, then the event they must cause (none: the next step's event comes first).
struct Step {
  const char* name;
  std::vector<std::string> ip;
  // A step without an expected kind is not waited on; any event it does cause stays queued and is
  // returned by the next Next.
  std::optional<Kind> expect;
  // Matched as a substring; the empty default matches any detail, since find("") returns 0.
  const char* detail = "";  // a part of the event's detail
};

class KernelRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ip commands add links and routes, so outside a namespace of its own they would alter the
    // host's network.
    if (std::getenv("LODESTEL_IN_NETNS") == nullptr) {
      GTEST_SKIP() << "needs a network namespace of its own (scripts/netns-run.sh)";
    }
    // Two uplinks, each a veth whose far end stands for the router; the first carries the
    // default route.
    for (const char* cmd :
         {"link add up0 type veth peer name up0p", "link add up1 type veth peer name up1p",
          "addr add 10.50.0.2/24 dev up0", "addr add 10.51.0.2/24 dev up1", "link set up0p up",
          "link set up1p up", "link set up0 up", "link set up1 up",
          "route add default via 10.50.0.1 dev up0"}) {
      // A failed command aborts SetUp, and TearDown still runs to delete whatever was created.
      ASSERT_TRUE(Ip(cmd)) << cmd;
    }
  }
  // Deleting one end of a veth pair removes its peer and the routes through it, so two deletes
  // leave the namespace clean.
  void TearDown() override {
    (void)Ip("link del up0");
    (void)Ip("link del up1");
  }
};

TEST_F(KernelRoutes, DefaultRouteChangesBecomeEvents) {
  Recorder rec;
  NetworkWatchOptions o;
  // Bus sources off, so rtnetlink is the only source and the Sources() string is exactly
  // "rtnetlink".
  o.system_bus = false;
  auto w = StartNetworkWatcher(rec.Handler(), o);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ((*w)->Sources(), "rtnetlink");
  const Step steps[] = {
      {"a route that is not a default one", {"route add 10.60.0.0/24 via 10.50.0.1"}, {}},
      {"default route moved to the other uplink",
       {"route replace default via 10.51.0.1 dev up1"},
       Kind::kUplinkChanged,
       "default route changed: v4 via 10.51.0.1 dev up1"},
      {"default route removed", {"route del default"}, Kind::kUplinkGone, "no default route"},
      {"default route restored",
       {"route add default via 10.51.0.1 dev up1"},
       Kind::kUplinkChanged,
       "default route back: v4 via 10.51.0.1 dev up1"},
      {"carrier lost (the router's end went down)", {"link set up1p down"}, Kind::kUplinkGone},
      {"carrier back", {"link set up1p up"}, Kind::kUplinkChanged, "back"},
      {"same uplink flapped: down", {"link set up1 down"}, Kind::kUplinkGone},
      {"an address on the other link", {"addr add 10.50.0.3/24 dev up0"}, {}},
      {"same uplink flapped: up with its route again",
       {"link set up1 up", "route add default via 10.51.0.1 dev up1"},
       Kind::kUplinkChanged,
       "default route back: v4 via 10.51.0.1 dev up1"},
      {"a second default route (another metric) joins",
       {"route add default via 10.50.0.1 dev up0 metric 50"},
       Kind::kUplinkChanged,
       "dev up0"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // An ASSERT inside the loop ends the whole test, so a failed command stops the steps that
    // depend on it.
    for (const auto& cmd : s.ip) ASSERT_TRUE(Ip(cmd)) << cmd;
    if (!s.expect) continue;
    auto e = rec.Next();
    // Asserted rather than expected, since the lines below dereference e.
    ASSERT_TRUE(e) << "no event";
    EXPECT_EQ(e->kind, *s.expect) << Describe(e);
    EXPECT_EQ(e->source, "rtnetlink");
    EXPECT_NE(e->detail.find(s.detail), std::string::npos) << Describe(e);
  }
}

// Each test gets its own dbus-daemon, and the watcher's system-bus connection is pointed at it, so
// only the scripted peers can reach it.
class SystemBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty address means the daemon did not start; this is checked before the variable is set.
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    // Set only after the check; env_ is declared after bus_, so it is destroyed first and the
    // variable is restored before the daemon stops.
    env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_.address());
  }
  // Kernel routes off, so every event comes from the scripted bus peers.
  static NetworkWatchOptions BusOnly() {
    NetworkWatchOptions o;
    o.kernel_routes = false;
    return o;
  }

  BusDaemon bus_;
  std::optional<ScopedEnv> env_;
};

// Sleep and wake-up from logind; the same signal sent by a peer that does not own logind's name
// is not taken for it.
TEST_F(SystemBus, LogindSleepAndWake) {
  ScriptedLogind logind(bus_.address());
  ASSERT_EQ(logind.error(), "");
  // The impostor holds a well-known name of its own, so its signal comes from a sender that does
  // not own logind's name.
  ScriptedPeer impostor(bus_.address(), "com.example.Impostor");
  ASSERT_EQ(impostor.error(), "");
  Recorder rec;
  auto w = StartNetworkWatcher(rec.Handler(), BusOnly());
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_NE((*w)->Sources().find("logind"), std::string::npos) << (*w)->Sources();
  // The "(not running yet)" suffix would mean logind had no owner at start; here it was started
  // first.
  EXPECT_EQ((*w)->Sources().find("logind (not running yet)"), std::string::npos);

  // From logind this would be a wake-up; had it been taken, the first Next would return kWoke
  // instead of kSleeping.
  impostor.Emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                g_variant_new("(b)", FALSE));
  logind.PrepareForSleep(true);
  auto e = rec.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::kSleeping) << Describe(e);
  EXPECT_EQ(e->source, "logind");
  logind.PrepareForSleep(false);
  e = rec.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::kWoke) << Describe(e);
}

// NetworkManager's state, primary connection and connectivity, step by step from a connected
// start.
TEST_F(SystemBus, NetworkManagerChanges) {
  // Default Props: state 70, primary ActiveConnection/1, connectivity 4, so the watcher starts
  // connected.
  ScriptedNetworkManager nm(bus_.address(), {});
  ASSERT_EQ(nm.error(), "");
  Recorder rec;
  auto w = StartNetworkWatcher(rec.Handler(), BusOnly());
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_NE((*w)->Sources().find("NetworkManager"), std::string::npos);
  EXPECT_EQ((*w)->Sources().find("NetworkManager (not running yet)"), std::string::npos)
      << (*w)->Sources();

  struct NmStep {
    const char* name;
    std::function<void()> act;
    std::optional<Kind> expect;
    const char* detail = "";
  };
  // The three steps without an expectation (states 60 and 40, and a primary path following "/")
  // must produce nothing; otherwise their events would be taken by the next expecting step's Next.
  const NmStep steps[] = {
      {"only local connectivity left: not a change of uplink", [&] { nm.State(60); }, {}},
      {"disconnected", [&] { nm.State(20); }, Kind::kUplinkGone, "state 20"},
      {"connecting is still nothing", [&] { nm.State(40); }, {}},
      {"connected to the internet", [&] { nm.State(70); }, Kind::kUplinkChanged, "state 70"},
      {"another connection became the primary one",
       [&] { nm.Primary("/org/freedesktop/NetworkManager/ActiveConnection/2"); },
       Kind::kUplinkChanged,
       "ActiveConnection/2"},
      {"no primary connection: the state says what that means", [&] { nm.Primary("/"); }, {}},
      {"a primary connection after none", [&] {
         nm.Primary("/org/freedesktop/NetworkManager/ActiveConnection/3");
       }, {}},
      {"behind a portal",
       [&] { nm.Connectivity(2); },
       Kind::kPortal,
       "http://portal-check.test/check_network_status.txt"},
      {"portal passed", [&] { nm.Connectivity(4); }, Kind::kUplinkChanged, "portal passed"},
  };
  for (const NmStep& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    if (!s.expect) continue;
    auto e = rec.Next();
    ASSERT_TRUE(e) << "no event";
    EXPECT_EQ(e->kind, *s.expect) << Describe(e);
    EXPECT_EQ(e->source, "NetworkManager");
    EXPECT_NE(e->detail.find(s.detail), std::string::npos) << Describe(e);
  }
}

// A network already behind a portal when the watching starts is told at once.
TEST_F(SystemBus, PortalAtStartIsReported) {
  // Behind a portal from the start; the watcher reads these through the property getter when it
  // starts, with no signal sent.
  ScriptedNetworkManager::Props p;
  p.state = 60;
  p.connectivity = 2;
  ScriptedNetworkManager nm(bus_.address(), p);
  ASSERT_EQ(nm.error(), "");
  Recorder rec;
  auto w = StartNetworkWatcher(rec.Handler(), BusOnly());
  ASSERT_TRUE(w) << w.error().message();
  auto e = rec.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::kPortal) << Describe(e);
  // The detail is exactly the check URI held in the default Props.
  EXPECT_EQ(e->detail, "http://portal-check.test/check_network_status.txt");
}

// Services that start after the watcher are still heard: the subscriptions name the services,
// not their current owners.
TEST_F(SystemBus, ServicesStartedLaterAreHeard) {
  // Started while no scripted service owns a name on this bus.
  Recorder rec;
  auto w = StartNetworkWatcher(rec.Handler(), BusOnly());
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_NE((*w)->Sources().find("logind (not running yet)"), std::string::npos)
      << (*w)->Sources();
  // logind appears only after the watcher has subscribed, so the event it sends shows the
  // subscription follows the name.
  ScriptedLogind logind(bus_.address());
  ASSERT_EQ(logind.error(), "");
  logind.PrepareForSleep(false);
  auto e = rec.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::kWoke) << Describe(e);
}

TEST(NetworkWatch, NothingToWatchIsAnError) {
  // Points at a socket that does not exist, so the bus connection fails; with kernel routes off as
  // well, no source is left.
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lodestel-test-bus");
  NetworkWatchOptions o;
  o.kernel_routes = false;
  Recorder rec;
  auto w = StartNetworkWatcher(rec.Handler(), o);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("netwatch: nothing to watch"), std::string::npos)
      << w.error().message();
  // The error also names the system bus as the source that failed.
  EXPECT_NE(w.error().message().find("system bus"), std::string::npos) << w.error().message();
}

}  // namespace
}  // namespace lodestel::platform
