// backend: keeps secrets out of the application log and the support report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_util.h"

namespace lodestel::backend {

inline constexpr std::string_view kMasked = "***";

// `text` with secrets replaced by "***": every occurrence of one of `literals`; the value after a
// secret-bearing name (password, uuid, secret, public_key, private_key, short_id, token...) in
// the shapes `name "v"`, `"name":"v"`, `name=v` and `name: v`; a bearer token; and anything that
// reads as a UUID.
std::string MaskSecrets(std::string_view text, const std::vector<std::string>& literals);

// The secret values a core configuration or a profile carries: the string values of members
// named like a secret, at any depth, and the control API's secret.
std::vector<std::string> SecretsInConfig(const json& config);

// A copy of a settings-like document with the values of secret-named members replaced.
json MaskSecretMembers(const json& doc);

}  // namespace lodestel::backend
