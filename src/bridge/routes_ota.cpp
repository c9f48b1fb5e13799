// Remote calls of the "ota" group.
#include "backend/backend.h"
#include "backend/ota_service.h"
#include "bridge/rpc.h"
#include "ota/ota_manager.h"

namespace lodestel::bridge {
namespace {

using backend::Backend;

// Only CheckUpdate needs a converter to JSON; the other two return the service's reply as it is.
const RpcRoute kOtaRoutes[] = {
    {"ota/CheckUpdate",
     [](Backend& b, const RpcArgs&) { return ota::UpdateInfoToJson(b.OTA().CheckUpdate()); }},
    {"ota/DownloadAndApply", [](Backend& b, const RpcArgs&) { return b.OTA().DownloadAndApply(); }},
    {"ota/RollbackPrev", [](Backend& b, const RpcArgs&) { return b.OTA().RollbackPrev(); }},
};

}  // namespace

// Adding replaces any route of the same name already in the table.
void AddOtaRoutes(RouteTable& t) { t.Add(kOtaRoutes); }

}  // namespace lodestel::bridge
