// The "ota/..." remote calls reach the update service and answer its replies.
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "bridge/rpc.h"
#include "test_support.h"

namespace lodestel::bridge {
namespace {

// Checks that each "ota/..." remote call returns the service's fixed simulated reply. A smoke-mode
// backend is built in a temporary runtime directory with ZELQ_RUNTIME_DIR unset. Each route is
// looked up in the default route table and its handler is called with empty JSON arguments. The
// dumped reply is compared byte for byte. Afterwards, the last event left in the backend's queue
// must be "zelq:ota-progress".
TEST(OtaRoutesTest, EachRouteAnswersTheServicesReply) {
  testing::TempDir runtime;
  testing::ScopedEnv not_isolated("ZELQ_RUNTIME_DIR", std::nullopt);
  auto b = backend::Backend::NewBackend(runtime.str(), /*smoke_mode=*/true);
  RouteTable table = DefaultRouteTable();
  RpcArgs no_args("{}");

  struct Case {
    std::string route;
    std::string reply;
  };
  const Case cases[] = {
      {"ota/CheckUpdate",
       R"j({"ok":true,"currentVersion":"3.5.3","latestVersion":"3.5.3","hasUpdate":false,)j"
       R"j("mirror":"ZEV-Izarer (TLS)","sizeMb":12.4,"sha256":"","canRollback":false})j"},
      {"ota/DownloadAndApply",
       R"({"ok":true,"message":"Тестовый режим: обновление не применяется","version":"3.5.3"})"},
      {"ota/RollbackPrev",
       R"({"ok":true,"message":"Тестовый режим: откат пропущен","version":"3.5.3"})"},
  };
  for (const auto& c : cases) {
    const RpcHandler* h = table.Find(c.route);
    ASSERT_NE(h, nullptr) << c.route;
    EXPECT_EQ((*h)(*b, no_args).dump(), c.reply) << c.route;
  }
  EXPECT_EQ(b->Events().Poll(0).second.back().name, "zelq:ota-progress");
}

}  // namespace
}  // namespace lodestel::bridge
