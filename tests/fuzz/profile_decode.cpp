// The client profile: a typed field takes a value only from a member of its own JSON type, a
// document that decodes is kept whole, and anything else is an error, never an exception.
#include "base/json_util.h"
#include "fuzz_support.h"
#include "profile/profile.h"

using namespace lodestel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  auto p = profile::DecodeClientProfile(body);
  if (!p) return 0;
  const json doc = ParseJsonLenient(body);
  FUZZ_CHECK(!doc.is_discarded(), body);
  if (doc.is_null()) {
    FUZZ_CHECK(p->Raw == json::object() && p->Version == 0 && p->UpdatedAt.empty(), body);
    return 0;
  }
  FUZZ_CHECK(doc.is_object() && p->Raw == doc, body);

  const json v = doc.value("version", json());
  FUZZ_CHECK(v.is_null() ? p->Version == 0 : (v.is_number_integer() && v == p->Version), body);
  const json u = doc.value("updated_at", json());
  FUZZ_CHECK(u.is_null() ? p->UpdatedAt.empty() : (u.is_string() && u == p->UpdatedAt), body);
  const json h = doc.value("node_health", json());
  if (h.is_null()) {
    FUZZ_CHECK(p->NodeHealth.empty(), body);
  } else {
    FUZZ_CHECK(h.is_object() && h.size() == p->NodeHealth.size(), body);
    for (const auto& [k, val] : h.items()) {
      FUZZ_CHECK(val.is_null() ? p->NodeHealth.at(k).empty() : val == p->NodeHealth.at(k), k);
    }
  }
  const json d = doc.value("down_nodes", json());
  if (d.is_null()) {
    FUZZ_CHECK(p->DownNodes.empty(), body);
  } else {
    FUZZ_CHECK(d.is_array() && d.size() == p->DownNodes.size(), body);
    for (std::size_t i = 0; i < d.size(); ++i) {
      FUZZ_CHECK(d[i].is_null() ? p->DownNodes[i].empty() : d[i] == p->DownNodes[i], body);
    }
  }
  return 0;
}
