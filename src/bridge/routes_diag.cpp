// Remote calls of the "diag" group.
#include "backend/backend.h"
#include "backend/diag_service.h"
#include "bridge/rpc.h"
#include "diag/diag.h"
#include "platform/dns_flush.h"

namespace lodestel::bridge {
namespace {

using backend::Backend;

// Each entry maps a name under the remote-call prefix to a lambda on the backend's diag service;
// results that are not already JSON go through the diag or platform converters.
const RpcRoute kDiagRoutes[] = {
    {"diag/RunDiagnostics",
     [](Backend& b, const RpcArgs&) { return diag::ReportToJson(b.Diag().RunDiagnostics()); }},
    {"diag/FlushDNS",
     [](Backend& b, const RpcArgs&) { return platform::FlushResultJson(b.Diag().FlushDNS()); }},
    {"diag/EmergencyResetNetwork",
     [](Backend& b, const RpcArgs&) { return b.Diag().EmergencyResetNetwork(); }},
    {"diag/SupportReport",
     [](Backend& b, const RpcArgs& a) {
       // A missing or non-boolean "save" reads as true, so a bare call saves; a missing "dir"
       // reads as "".
       return b.Diag().SupportReport(a.String("dir"), a.OptionalBool("save").value_or(true));
     }},
};

}  // namespace

void AddDiagRoutes(RouteTable& t) { t.Add(kDiagRoutes); }

}  // namespace lodestel::bridge
