/*
 * Checks how the SmartRouter chooses routes. EligibleCandidates filters and orders the default
 * table from a region preference, a pin, probe health, the network type and cooldowns.
 * ShouldEscapeYCOnWiFi and RecordTelegramProbeResult decide when to leave a route or follow one,
 * and ConnectOrder narrows the candidates to the routes a core configuration carries. Each case
 * builds a fresh router at the fixed clock kT0 and changes its state only through public calls.
 * Cooldown has no setter, so CoolDown reaches it through an automatic switch and its undo.
 */
#include <gtest/gtest.h>

#include <functional>

#include "routing/smart_router.h"

namespace lodestel::routing {
namespace {

using namespace std::chrono_literals;
using Tags = std::vector<std::string>;

// Fixed wall clock shared by every router here; queries use offsets from it, so cooldown and
// elapsed-time rules give the same answer on every run.
const WallTime kT0 = WallTime(std::chrono::seconds(1'700'000'000));

// The seven-route default table minus its two yc- routes, in table order; an unpinned auto query
// on Wi-Fi with every route healthy returns exactly this list.
const Tags kNonCloud = {"prg-reality", "exit-hy2", "exit-reality-max", "exit-tuic", "msk-bridge"};

// Joins tag lists in the given order, so expectations can spell out cloud routes placed before or
// after the base list.
Tags Concat(std::initializer_list<Tags> parts) {
  Tags out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Marks each tag down through a failed probe with zero RTT, the same path a real probe failure
// takes.
void Down(SmartRouter& r, std::initializer_list<const char*> tags) {
  for (const char* t : tags) r.UpdateRouteProbe(t, 0, false);
}

// Puts `tag` into cooldown the only way there is: an automatic switch to it, then undo.
void CoolDown(SmartRouter& r, const std::string& tag) {
  const std::string before = r.ActiveTag();
  r.ApplyAutoSwitch(tag, "", kT0);
  r.UndoLastAutoSwitch(kT0);
  // Guards the setup: if the undo did not restore the previous route, the rows using CoolDown
  // would test a different active route than intended.
  ASSERT_EQ(r.ActiveTag(), before);
}

// The rows show the rules in turn. Pref and an auto pin are trimmed and case-insensitive, and an
// unknown pref acts as auto. A pin is matched exactly after trimming and placed first. Down routes
// and cooling routes drop out, though a cooling pin stays first. yc- routes join only when pinned,
// when a pin names yc, on cellular under auto, or when nothing else is up.
TEST(EligibleCandidates, Table) {
  struct Case {
    const char* name;
    std::function<void(SmartRouter&)> setup;
    const char* pref;
    const char* pin;
    Tags want;
  };
  auto none = [](SmartRouter&) {};
  const Case cases[] = {
      {"defaults", none, "auto", "auto", kNonCloud},
      {"empty pin, odd spacing and case", none, "  AUTO ", "", kNonCloud},
      {"unknown pref acts as auto", none, "nowhere", "auto", kNonCloud},
      {"AUTO pin is no pin", none, "auto", " AUTO ", kNonCloud},
      {"eu", none, "eu", "auto", {"prg-reality", "exit-hy2", "exit-reality-max", "exit-tuic"}},
      {"eu with every europe route down",
       [](SmartRouter& r) {
         // With every europe route down the eu query falls back to the remaining non-cloud route
         // instead of returning nothing.
         Down(r, {"prg-reality", "exit-hy2", "exit-reality-max", "exit-tuic"});
       },
       "eu",
       "auto",
       {"msk-bridge"}},
      {"ru", none, " RU", "auto", {"msk-bridge"}},
      {"ru with the bridge down falls back to general",
       [](SmartRouter& r) { Down(r, {"msk-bridge"}); },
       "ru",
       "auto",
       {"prg-reality", "exit-hy2", "exit-reality-max", "exit-tuic"}},
      {"cloud pin", none, "auto", "yc-xhttp-max",
       Concat({{"yc-xhttp-max"}, kNonCloud, {"yc-vision-ozon"}})},
      {"cloud pin with eu keeps cloud out of the base",
       none,
       "eu",
       "yc-vision-ozon",
       {"yc-vision-ozon", "prg-reality", "exit-hy2", "exit-reality-max", "exit-tuic"}},
      {"pin with surrounding blanks",
       none,
       "auto",
       " exit-tuic\t",
       {"exit-tuic", "prg-reality", "exit-hy2", "exit-reality-max", "msk-bridge"}},
      {"case-different pin pins nothing", none, "auto", "EXIT-HY2", kNonCloud},
      {"case-different cloud pin still asks for cloud", none, "auto", "YC-XHTTP-MAX",
       Concat({kNonCloud, {"yc-xhttp-max", "yc-vision-ozon"}})},
      {"pin yc asks for cloud", none, "auto", "yc",
       Concat({kNonCloud, {"yc-xhttp-max", "yc-vision-ozon"}})},
      {"cellular adds cloud", [](SmartRouter& r) { r.SetNetwork(true); }, "auto", "auto",
       Concat({kNonCloud, {"yc-xhttp-max", "yc-vision-ozon"}})},
      {"cellular eu stays europe",
       [](SmartRouter& r) { r.SetNetwork(true); },
       "eu",
       "auto",
       {"prg-reality", "exit-hy2", "exit-reality-max", "exit-tuic"}},
      {"cloud as last resort",
       [](SmartRouter& r) {
         // All five non-cloud routes down leaves only the two cloud routes, in table order.
         Down(r, {"prg-reality", "exit-hy2", "exit-reality-max", "exit-tuic", "msk-bridge"});
       },
       "auto",
       "auto",
       {"yc-xhttp-max", "yc-vision-ozon"}},
      {"cooldown skips the route",
       [](SmartRouter& r) { CoolDown(r, "exit-hy2"); },
       "auto",
       "auto",
       {"prg-reality", "exit-reality-max", "exit-tuic", "msk-bridge"}},
      {"pinned route in cooldown is still first",
       [](SmartRouter& r) { CoolDown(r, "exit-hy2"); },
       "auto",
       "exit-hy2",
       {"exit-hy2", "prg-reality", "exit-reality-max", "exit-tuic", "msk-bridge"}},
      {"down pin is absent",
       [](SmartRouter& r) { Down(r, {"exit-hy2"}); },
       "auto",
       "exit-hy2",
       {"prg-reality", "exit-reality-max", "exit-tuic", "msk-bridge"}},
      {"everything down",
       [](SmartRouter& r) {
         // With every table route down the result is empty even though a pin is given, since a
         // down pin is dropped like any other route.
         for (const auto& rt : DefaultRoutes()) r.UpdateRouteProbe(rt.Tag, 0, false);
       },
       "auto",
       "prg-reality",
       {}},
  };
  // Queries run one minute after kT0, inside the cooldown that CoolDown starts at kT0, so the
  // cooldown rows still see exit-hy2 cooling.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router per row keeps one row's setup out of the next.
    SmartRouter r("", kT0);
    c.setup(r);
    Tags got;
    for (const auto& rt : r.EligibleCandidates(c.pref, c.pin, kT0 + 1min)) got.push_back(rt.Tag);
    EXPECT_EQ(got, c.want);
  }
}

// Cooldown lasts ten minutes from the undo at kT0: at +9min the eu list has 3 of its 4 routes, and
// at +10min exit-hy2 is back. after[1] must equal the whole default RouteInfo, not just its tag,
// so candidates are full route records.
TEST(EligibleCandidates, ReturnsFullCopiesAndCooldownExpires) {
  SmartRouter r("", kT0);
  CoolDown(r, "exit-hy2");
  auto during = r.EligibleCandidates("eu", "", kT0 + 9min);
  ASSERT_EQ(during.size(), 3u);
  auto after = r.EligibleCandidates("eu", "", kT0 + 10min);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[1], DefaultRoutes()[1]);
}

// Escape is asked for on Wi-Fi with an active yc- tag, matched after trimming and regardless of
// case, once at least 120s have passed since it was set. At 119s the answer is no and at 120s it
// is yes; neither cellular nor a non-cloud tag triggers it in these cases.
TEST(ShouldEscapeYCOnWiFi, Cases) {
  struct Case {
    const char* active;
    bool cellular;
    std::chrono::seconds since;
    bool want;
  };
  const Case cases[] = {
      {"yc-xhttp-max", false, 119s, false},   {"yc-xhttp-max", false, 120s, true},
      {" YC-vision-ozon", false, 600s, true}, {"yc-xhttp-max", true, 600s, false},
      {"prg-reality", false, 600s, false},
  };
  for (const auto& c : cases) {
    SmartRouter r("", kT0);
    r.SetNetwork(c.cellular);
    r.SetActiveTag(c.active, "", kT0);
    EXPECT_EQ(r.ShouldEscapeYCOnWiFi(kT0 + c.since), c.want)
        << c.active << " cellular=" << c.cellular << " after " << c.since.count() << "s";
  }
}

// Each call returns whether to switch and the Telegram route tag, which starts as prg-reality. Two
// failures in a row switch to the active route, so the third failure in the first row returns no
// switch with exit-hy2. A success in between restarts the count, and an active tag equal to the
// current one or empty causes no switch.
TEST(RecordTelegramProbeResult, Sequences) {
  using Step = std::pair<bool, std::string>;
  struct Case {
    const char* name;
    const char* active;
    std::vector<bool> probes;
    std::vector<Step> want;
  };
  const Case cases[] = {
      {"switches to the active route on the second failure",
       "exit-hy2",
       {false, false, false},
       {{false, "prg-reality"}, {true, "exit-hy2"}, {false, "exit-hy2"}}},
      {"a success resets the count",
       "exit-hy2",
       {false, true, false, false},
       {{false, "prg-reality"},
        {false, "prg-reality"},
        {false, "prg-reality"},
        {true, "exit-hy2"}}},
      {"never switches to the same route",
       "prg-reality",
       {false, false, false},
       {{false, "prg-reality"}, {false, "prg-reality"}, {false, "prg-reality"}}},
      {"never switches to an empty active tag",
       "",
       {false, false},
       {{false, "prg-reality"}, {false, "prg-reality"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmartRouter r("", kT0);
    r.SetActiveTag(c.active, "", kT0);
    std::vector<Step> got;
    for (bool ok : c.probes) got.push_back(r.RecordTelegramProbeResult(ok));
    EXPECT_EQ(got, c.want);
  }
}

// SetTgTag both changes the tag and clears the failure count: the failure before it no longer
// counts, so only the second failure after it switches to exit-hy2.
TEST(RecordTelegramProbeResult, SetTgTagResetsTheCount) {
  SmartRouter r("", kT0);
  r.SetActiveTag("exit-hy2", "", kT0);
  r.RecordTelegramProbeResult(false);
  r.SetTgTag("msk-bridge");
  EXPECT_EQ(r.RecordTelegramProbeResult(false), std::make_pair(false, std::string("msk-bridge")));
  EXPECT_EQ(r.RecordTelegramProbeResult(false), std::make_pair(true, std::string("exit-hy2")));
}

}  // namespace
}  // namespace lodestel::routing

namespace lodestel::routing {
namespace {

// Builds routes carrying only a tag; ConnectOrder results are compared by tag alone, so the other
// fields can stay default.
std::vector<RouteInfo> RoutesOf(const std::vector<std::string>& tags) {
  std::vector<RouteInfo> out;
  for (const auto& t : tags) {
    RouteInfo r;
    r.Tag = t;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> TagsOf(const std::vector<RouteInfo>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.Tag);
  return out;
}

// The routes a connect tries are those the core configuration carries: eligible ones first in
// their order, the table as the fallback, nothing when the configuration carries no route.
TEST(ConnectOrder, OnlyCarriedRoutes) {
  // The same seven tags as the default table, in its order; the fallback rows return carried
  // routes in this order.
  const std::vector<std::string> table = {"prg-reality",   "exit-hy2",   "exit-reality-max",
                                          "exit-tuic",     "msk-bridge", "yc-xhttp-max",
                                          "yc-vision-ozon"};
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::vector<std::string> present;
    std::vector<std::string> want;
  };
  // In NoCandidateCarriedFallsBackToTable, present lists yc-vision-ozon before exit-tuic, yet the
  // result follows table order. NoCandidatesAtAll shows that an empty candidate list also falls
  // back to the table.
  const Case cases[] = {
      {"AllCarried", {"exit-hy2", "prg-reality"}, table, {"exit-hy2", "prg-reality"}},
      {"FirstCandidateLeftOut", {"prg-reality", "exit-hy2"}, {"exit-hy2"}, {"exit-hy2"}},
      {"NoCandidateCarriedFallsBackToTable",
       {"prg-reality"},
       {"yc-vision-ozon", "exit-tuic"},
       {"exit-tuic", "yc-vision-ozon"}},
      {"NoCandidatesAtAll", {}, {"msk-bridge"}, {"msk-bridge"}},
      {"NothingCarried", {"prg-reality", "exit-hy2"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TagsOf(ConnectOrder(RoutesOf(c.candidates), RoutesOf(table), c.present)), c.want);
  }
}

}  // namespace
}  // namespace lodestel::routing
