// The helper as a service: on a private system bus with the packaged bus policy and the real
// polkitd deciding, driven by the app's own client run as ordinary users. Root in network and
// mount namespaces of the test's own; the core is the stand-in that makes a tun and its rules.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "crypto/crypto.h"
#include "helper/firewall.h"
#include "helper_bus_rig.h"
#include "helper_rig.h"
#include "test_support.h"

namespace lodestel::helper {
namespace {

namespace fs = std::filesystem;
using testing::Probe;
using testing::RunCommand;
using testing::Sh;

class HelperService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new testing::BusRig(LODESTEL_PROBE_CORE, {"nobody", "bin"}); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    if (!rig_->ready()) GTEST_SKIP() << "needs root in a network namespace (netns-run.sh), dbus-daemon, polkitd";
    helper_ = rig_->StartHelper();
    ASSERT_TRUE(helper_) << "the helper did not take its name";
  }
  void TearDown() override {
    helper_.reset();
    RunCommand({"sh", "-c", "ip link del lodestel0 2>/dev/null; true"});
  }

  std::string Rules() { return RunCommand({"ip", "rule"}).output + RunCommand({"ip", "-6", "rule"}).output; }
  bool OurRulesPresent() { return Rules().find("9300:") != std::string::npos; }
  bool KillSwitchUp() { return KillSwitchPresent().value_or(false); }

  std::string Connect(testing::Proc& client, const std::string& extra = "") {
    client.Send("connect " + (rig_->dir() / "tun.json").string() + extra);
    const std::string r = client.Reply();
    if (r.rfind("ok pid ", 0) == 0) {
      last_pid_ = r.substr(7);
      return "ok";
    }
    return r;
  }

  static inline testing::BusRig* rig_ = nullptr;
  std::unique_ptr<testing::Proc> helper_;
  std::string last_pid_;  // the core's, as the last Connect answered
};

TEST_F(HelperService, TheAuthorisedUserOwnsTheTunnelAndOthersCannotSteerIt) {
  auto owner = rig_->Client("nobody");
  owner->Send("installed");
  EXPECT_EQ(owner->Reply(), "yes");
  ASSERT_EQ(Connect(*owner, " killswitch"), "ok");
  std::vector<std::string> seen;
  // The core's standard error reaches the owner: it got the checked document and made the tun.
  EXPECT_EQ(owner->Await("output probe-core: ready", &seen), "output probe-core: ready")
      << ::testing::PrintToString(seen);
  auto status = rig_->Status();
  EXPECT_EQ(status["core_running"], "true");
  EXPECT_EQ(status["kill_switch"], "true");
  EXPECT_EQ(status["owner_uid"], "65534");
  EXPECT_EQ(status["core_pid"], last_pid_);
  EXPECT_TRUE(KillSwitchUp());
  EXPECT_TRUE(OurRulesPresent());

  // A user polkit does not authorise (no active session) is refused before anything happens.
  auto stranger = rig_->Client("daemon");
  EXPECT_EQ(Connect(*stranger), "error 1 not authorised");
  stranger->Send("disconnect");
  EXPECT_EQ(stranger->Reply(), "error 1 not authorised");
  // An authorised second user cannot take or end the owner's tunnel.
  auto second = rig_->Client("bin");
  EXPECT_EQ(Connect(*second), "error 1 the tunnel belongs to another user");
  second->Send("killswitch off");
  EXPECT_EQ(second->Reply(), "error 1 the tunnel belongs to another user");
  EXPECT_EQ(rig_->Status()["core_running"], "true");
  EXPECT_TRUE(KillSwitchUp());

  // Stopped, not disconnected: the core goes, its rules with it, the switch and ownership stay.
  owner->Send("stop");
  EXPECT_EQ(owner->Reply(), "ok");
  status = rig_->Status();
  EXPECT_EQ(status["core_running"], "false");
  EXPECT_EQ(status["owner_uid"], "65534");
  EXPECT_TRUE(KillSwitchUp());
  EXPECT_FALSE(OurRulesPresent()) << Rules();
  EXPECT_EQ(Connect(*second), "error 1 the tunnel belongs to another user");

  owner->Send("disconnect");
  EXPECT_EQ(owner->Reply(), "ok");
  status = rig_->Status();
  EXPECT_EQ(status["core_running"], "false");
  EXPECT_EQ(status["owned"], "false");
  EXPECT_FALSE(KillSwitchUp());
  EXPECT_FALSE(OurRulesPresent()) << Rules();
}

TEST_F(HelperService, RefusedConfigurationsChangeNothing) {
  auto owner = rig_->Client("nobody");
  owner->Send("unsealed " + (rig_->dir() / "tun.json").string());
  EXPECT_EQ(owner->Reply(), "error 2 configuration refused: not a sealed memory file");
  owner->Send("connect " + (rig_->dir() / "two-tuns.json").string() + " killswitch");
  EXPECT_EQ(owner->Reply(), "error 2 configuration refused: a second tun inbound");
  EXPECT_EQ(rig_->Status()["owned"], "false");
  EXPECT_EQ(rig_->Status()["core_running"], "false");
  EXPECT_FALSE(KillSwitchUp());
}

TEST_F(HelperService, AKilledCoreLeavesOnlyTheKillSwitch) {
  testing::PeerNet peer;
  ASSERT_TRUE(peer.ok()) << peer.setup_output();
  for (bool kill_switch : {true, false}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    auto owner = rig_->Client("nobody");
    ASSERT_EQ(Connect(*owner, kill_switch ? " killswitch" : ""), "ok");
    ASSERT_NE(owner->Await("output probe-core: ready").find("ready"), std::string::npos);
    const int pid = std::stoi(last_pid_);
    kill(pid, SIGKILL);
    EXPECT_EQ(owner->Await("exited"), "exited -1 9 pid " + last_pid_);
    EXPECT_EQ(rig_->Status()["core_running"], "false");
    // The rules a killed core leaves (strict routing's IPv6 black hole among them) are gone.
    EXPECT_FALSE(OurRulesPresent()) << Rules();
    EXPECT_EQ(KillSwitchUp(), kill_switch);
    peer.TakeHits();
    EXPECT_EQ(Probe(false, testing::kWeb4, 80), kill_switch ? "refused" : "OK");
    EXPECT_EQ(Probe(true, testing::kDns4, 53), kill_switch ? "denied" : "OK");
    EXPECT_EQ(Probe(false, testing::kWeb6, 80), kill_switch ? "refused" : "OK");
    EXPECT_EQ(peer.TakeHits().size(), kill_switch ? 0u : 3u);
    if (kill_switch) {
      // Turning the switch off gives the network back.
      owner->Send("killswitch off");
      EXPECT_EQ(owner->Reply(), "ok");
      EXPECT_FALSE(KillSwitchUp());
      EXPECT_EQ(Probe(false, testing::kWeb4, 80), "OK");
    }
    owner->Send("disconnect");
    EXPECT_EQ(owner->Reply(), "ok");
  }
}

TEST_F(HelperService, TheAppGoingAwayStopsTheCoreAndTheSessionsEndTheSwitch) {
  auto owner = rig_->Client("nobody");
  ASSERT_EQ(Connect(*owner, " killswitch"), "ok");
  ASSERT_NE(owner->Await("output probe-core: ready").find("ready"), std::string::npos);
  owner->CloseInput();
  EXPECT_EQ(owner->Wait(10000), 0);
  // Nothing supervises the core any more: it is stopped; the switch holds for the session.
  for (int i = 0; i < 100 && rig_->Status()["core_running"] == "true"; ++i) usleep(50000);
  auto status = rig_->Status();
  EXPECT_EQ(status["core_running"], "false");
  EXPECT_EQ(status["kill_switch"], "true");
  EXPECT_EQ(status["owner_uid"], "65534");
  EXPECT_FALSE(OurRulesPresent()) << Rules();
  EXPECT_TRUE(KillSwitchUp());
  // Another user's session ending changes nothing; the owner's does.
  ASSERT_TRUE(rig_->EmitUserRemoved(2));
  EXPECT_EQ(rig_->Status()["kill_switch"], "true");
  ASSERT_TRUE(rig_->EmitUserRemoved(65534));
  for (int i = 0; i < 100 && KillSwitchUp(); ++i) usleep(50000);
  EXPECT_FALSE(KillSwitchUp());
  EXPECT_EQ(rig_->Status()["owned"], "false");
  // With nothing left to hold, the helper ends by itself.
  EXPECT_EQ(helper_->Wait(10000), 0);
}

TEST_F(HelperService, AHelperThatDiedLeavesNothingAtItsNextStart) {
  auto owner = rig_->Client("nobody");
  ASSERT_EQ(Connect(*owner, " killswitch"), "ok");
  ASSERT_NE(owner->Await("output probe-core: ready").find("ready"), std::string::npos);
  const int core = std::stoi(rig_->Status()["core_pid"]);
  kill(helper_->pid(), SIGKILL);
  helper_->Wait(10000);
  // The core dies with its supervisor; the table stays until a helper starts again.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, core, 0));
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 10000), 1);
    close(pidfd);
  }
  EXPECT_TRUE(KillSwitchUp());
  helper_ = rig_->StartHelper();
  ASSERT_TRUE(helper_);
  EXPECT_FALSE(KillSwitchUp());
  EXPECT_FALSE(OurRulesPresent()) << Rules();
  EXPECT_EQ(rig_->Status()["owned"], "false");
}

TEST_F(HelperService, ResetByAnAuthorisedUserTakesEverythingAway) {
  auto owner = rig_->Client("nobody");
  ASSERT_EQ(Connect(*owner, " killswitch"), "ok");
  auto other = rig_->Client("bin");
  other->Send("reset");
  EXPECT_EQ(other->Reply(), "ok");
  EXPECT_FALSE(KillSwitchUp());
  EXPECT_EQ(rig_->Status()["core_running"], "false");
  auto stranger = rig_->Client("daemon");
  stranger->Send("reset");
  EXPECT_EQ(stranger->Reply(), "error 1 not authorised");
}

}  // namespace
}  // namespace lodestel::helper
