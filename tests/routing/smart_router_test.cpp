/*
 * Exercises SmartRouter's route state through its public calls. A new router starts on
 * "prg-reality" with an empty reason and the default route list. ApplyAutoSwitch changes the
 * active tag and remembers the tag it left. UndoLastAutoSwitch goes back to that tag once, writes
 * a reason and puts the tag it leaves into a ten-minute cooldown. IsYCTag is checked on its own
 * against a table of tags, and every time is passed in explicitly so the cooldown edges can be hit
 * to the nanosecond.
 */
#include "routing/smart_router.h"

#include <gtest/gtest.h>

namespace lodestel::routing {
namespace {

using namespace std::chrono_literals;

// Every test time is an offset from this fixed instant, so no check depends on the real clock.
const WallTime kT0 = WallTime(std::chrono::seconds(1'700'000'000));

TEST(IsYCTag, Cases) {
  struct Case {
    const char* tag;
    bool want;
  };
  // After surrounding whitespace is trimmed, a tag matches when it starts with "yc-" in any letter
  // case, so a bare "yc", a prefix such as "ycx-" or an inner "-yc-" does not match.
  const Case cases[] = {
      {"yc-xhttp-max", true}, {"  YC-VISION  ", true}, {"\tyc-\n", true}, {"yc", false},
      {"ycx-route", false},   {"prg-reality", false},  {"", false},       {"x-yc-a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsYCTag(c.tag), c.want) << "'" << c.tag << "'";
}

TEST(SmartRouter, FreshState) {
  SmartRouter r("", kT0);
  EXPECT_EQ(r.ActiveTag(), "prg-reality");
  EXPECT_EQ(r.SelectionReason(), "");
  EXPECT_FALSE(r.CanUndoSwitch());
  EXPECT_EQ(r.Routes(), DefaultRoutes());
}

TEST(SmartRouter, RoutesReturnsACopy) {
  SmartRouter r("", kT0);
  auto routes = r.Routes();
  routes[0].Ping = 999;
  routes[0].Health = "down";
  routes.pop_back();
  EXPECT_EQ(r.Routes(), DefaultRoutes());
}

TEST(SmartRouter, ApplyAutoSwitchNoOps) {
  // An empty tag or the active tag changes nothing, not even the remembered undo target.
  for (const std::string tag : {"", "exit-hy2"}) {
    SCOPED_TRACE("tag '" + tag + "'");
    SmartRouter r("", kT0);
    r.ApplyAutoSwitch("exit-hy2", "first", kT0);
    r.ApplyAutoSwitch(tag, "ignored", kT0 + 1s);
    EXPECT_EQ(r.ActiveTag(), "exit-hy2");
    EXPECT_EQ(r.SelectionReason(), "first");
    EXPECT_TRUE(r.CanUndoSwitch());
    EXPECT_EQ(r.UndoLastAutoSwitch(kT0 + 2s).first, "prg-reality");
  }
}

TEST(SmartRouter, UndoOnFreshRouterChangesNothing) {
  SmartRouter r("", kT0);
  auto [tag, reason] = r.UndoLastAutoSwitch(kT0);
  EXPECT_EQ(tag, "prg-reality");
  EXPECT_EQ(reason, "");
  EXPECT_FALSE(r.IsTagInCooldown("prg-reality", kT0));
}

TEST(SmartRouter, UndoRestoresAndCoolsDownForTenMinutes) {
  SmartRouter r("", kT0);
  r.ApplyAutoSwitch("exit-hy2", "Переключено", kT0);
  EXPECT_TRUE(r.CanUndoSwitch());
  const WallTime t = kT0 + 30s;
  auto [tag, reason] = r.UndoLastAutoSwitch(t);
  EXPECT_EQ(tag, "prg-reality");
  EXPECT_EQ(reason, "Возврат на Прага (пауза автопереключения 10 мин)");
  EXPECT_EQ(r.ActiveTag(), "prg-reality");
  EXPECT_EQ(r.SelectionReason(), reason);
  EXPECT_FALSE(r.CanUndoSwitch());

  struct Case {
    WallTime at;
    bool cooling;
  };
  const Case cases[] = {
      {t - 1h, true}, {t, true}, {t + 10min - 1ns, true}, {t + 10min, false}, {t + 11min, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(r.IsTagInCooldown("exit-hy2", c.at), c.cooling)
        << (c.at - t).count() << " ns after undo";
  }
  EXPECT_FALSE(r.IsTagInCooldown("prg-reality", t));
  // Only one level: a second undo is a no-op.
  EXPECT_EQ(r.UndoLastAutoSwitch(t + 1s), std::make_pair(tag, reason));
}

// Only the last switch is remembered: after prg-reality, exit-hy2 and then exit-tuic, undo returns
// to exit-hy2, and a second undo stays there.
TEST(SmartRouter, UndoGoesBackOneLevelOnly) {
  SmartRouter r("", kT0);
  r.ApplyAutoSwitch("exit-hy2", "a", kT0);
  r.ApplyAutoSwitch("exit-tuic", "b", kT0 + 1s);
  EXPECT_EQ(r.UndoLastAutoSwitch(kT0 + 2s).first, "exit-hy2");
  EXPECT_TRUE(r.IsTagInCooldown("exit-tuic", kT0 + 3s));
  EXPECT_EQ(r.UndoLastAutoSwitch(kT0 + 3s).first, "exit-hy2");
}

TEST(SmartRouter, UndoAfterSetActiveTagStillReturnsToRememberedRoute) {
  SmartRouter r("", kT0);
  r.ApplyAutoSwitch("exit-hy2", "a", kT0);
  r.SetActiveTag("msk-bridge", "Выбран узел: Москва-Мост", kT0 + 1s);
  // SetActiveTag clears CanUndoSwitch, yet the target remembered from the auto switch survives,
  // and undoing then cools down the manually set tag.
  EXPECT_FALSE(r.CanUndoSwitch());
  auto [tag, reason] = r.UndoLastAutoSwitch(kT0 + 2s);
  EXPECT_EQ(tag, "prg-reality");
  EXPECT_TRUE(r.IsTagInCooldown("msk-bridge", kT0 + 3s));
}

// ApplyAutoSwitch also takes a tag that is not among the routes; the undo reason then names that
// raw tag where a known route appears under a name of its own.
TEST(SmartRouter, UndoReasonNamesUnknownTagItself) {
  SmartRouter r("", kT0);
  r.ApplyAutoSwitch("gone-route", "a", kT0);
  r.ApplyAutoSwitch("exit-hy2", "b", kT0);
  EXPECT_EQ(r.UndoLastAutoSwitch(kT0).second,
            "Возврат на gone-route (пауза автопереключения 10 мин)");
}

}  // namespace
}  // namespace lodestel::routing
