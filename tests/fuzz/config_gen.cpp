// The core configuration from a fuzzed profile, active tag and split-tunnel list: whatever the
// profile holds, the output is JSON the core can load, its listeners stay on loopback, and every
// tag it names exists exactly once. In TUN mode the split list doubles as the prefixes in use the
// tunnel's addresses are chosen around, and the active tag as the core's version.
#include <algorithm>
#include <optional>
#include <set>

#include "base/json_util.h"
#include "fuzz_support.h"
#include "proxycore/config_gen.h"

using namespace lodestel;

namespace {

void CheckTagsResolve(const json& doc, const std::string& text) {
  FUZZ_CHECK(doc.contains("outbounds") && doc["outbounds"].is_array(), text);
  std::set<std::string> tags;
  for (const auto& ob : doc["outbounds"]) {
    FUZZ_CHECK(ob.contains("tag") && ob["tag"].is_string(), text);
    FUZZ_CHECK(tags.insert(ob["tag"].get<std::string>()).second, text);
  }
  for (const auto& ob : doc["outbounds"]) {
    if (auto m = ob.find("outbounds"); m != ob.end()) {
      FUZZ_CHECK(m->is_array() && !m->empty(), text);
      for (const auto& member : *m) {
        FUZZ_CHECK(member.is_string() && tags.count(member.get<std::string>()) == 1, text);
      }
      if (auto d = ob.find("default"); d != ob.end()) {
        FUZZ_CHECK(d->is_string(), text);
        bool listed = false;
        for (const auto& member : *m) listed = listed || member == *d;
        FUZZ_CHECK(listed, text);
      }
    }
  }
  const json& route = doc["route"];
  FUZZ_CHECK(tags.count(route["final"].get<std::string>()) == 1, text);
  for (const auto& rule : route["rules"]) {
    if (auto o = rule.find("outbound"); o != rule.end()) {
      FUZZ_CHECK(o->is_string() && tags.count(o->get<std::string>()) == 1, text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool low_data = data[0] & 1;
  const bool low_data_auto = data[0] & 2;
  std::vector<std::string> fields = fuzz::SplitFields(fuzz::AsText(data + 1, size - 1), 32);
  json profile = ParseJsonLenient(fields[0]);
  if (profile.is_discarded()) profile = json();
  const std::string active = fields.size() > 1 ? fields[1] : "";
  std::vector<std::string> split(fields.begin() + std::min<std::size_t>(2, fields.size()),
                                 fields.end());

  std::optional<proxycore::TunOptions> tun;
  if (data[0] & 4) {
    auto chosen = proxycore::ChooseTunAddresses(split);
    if (chosen) {
      // A chosen prefix is taken from then on: choosing again never returns it.
      std::vector<std::string> taken = split;
      taken.push_back(chosen->address4);
      taken.push_back(chosen->address6);
      auto again = proxycore::ChooseTunAddresses(taken);
      FUZZ_CHECK(!again || (again->address4 != chosen->address4 &&
                            again->address6 != chosen->address6),
                 chosen->address4 + " " + chosen->address6);
      tun.emplace();
      tun->address4 = chosen->address4;
      tun->address6 = chosen->address6;
      tun->core_version = active;
      tun->core_has_gvisor = data[0] & 8;
    }
  }

  auto text = proxycore::GenerateSingBoxConfig(0, "secret", 0, 0, active, low_data, low_data_auto,
                                               split, profile, nullptr, tun ? &*tun : nullptr);
  if (!text) return 0;  // an encoding failure is reported, not thrown
  const json doc = ParseJsonLenient(*text);
  FUZZ_CHECK(doc.is_object(), *text);
  for (const auto& in : doc["inbounds"]) {
    if (in["type"] == "tun") {
      FUZZ_CHECK(tun && in["interface_name"] == "lodestel0" && in["address"][0] == tun->address4,
                 *text);
      continue;
    }
    FUZZ_CHECK(in["listen"] == "127.0.0.1", *text);
  }
  if (tun) {
    // DNS is taken out of the tunnel before any other rule can see it.
    FUZZ_CHECK(doc["route"]["rules"][0]["action"] == "sniff", *text);
    FUZZ_CHECK(doc["route"]["rules"][1]["action"] == "hijack-dns", *text);
  }
  const std::string controller = doc["experimental"]["clash_api"]["external_controller"];
  FUZZ_CHECK(controller.rfind("127.0.0.1:", 0) == 0, *text);
  CheckTagsResolve(doc, *text);

  // The outbound list alone agrees with the whole document (bytes that are not UTF-8 are
  // replaced on the way out, so only then).
  if (fuzz::IsValidUtf8(active)) {
    const json outbounds = proxycore::buildOutboundsFromProfile(profile, active);
    FUZZ_CHECK(outbounds == doc["outbounds"], *text);
  }
  return 0;
}
