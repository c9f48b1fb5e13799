#include "backend/log_masking.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/strings.h"

namespace lodestel::backend {

namespace {

// Names whose value is a secret in the profile, the core configuration, the settings or an error
// text (the generator names a bad value after its member's name).
// An Authorization header is covered by its scheme ("Bearer <token>").
constexpr std::array<std::string_view, 10> kSecretNames = {
    "password", "passwd",         "secret",   "uuid",  "public_key", "private_key",
    "short_id", "pre_shared_key", "auth_str", "token"};

bool IsSecretName(std::string_view name) {
  return std::any_of(kSecretNames.begin(), kSecretNames.end(),
                     [&](std::string_view n) { return EqualsIgnoreCaseAscii(name, n); });
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// Length of a UUID (8-4-4-4-12 hexadecimal digits) starting at `i`, or 0.
std::size_t UuidAt(std::string_view s, std::size_t i) {
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  std::size_t p = i;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (p >= s.size() || s[p] != '-') return 0;
      ++p;
    }
    for (int k = 0; k < kGroups[g]; ++k, ++p) {
      if (p >= s.size() || !IsHex(s[p])) return 0;
    }
  }
  if (p < s.size() && IsWordChar(s[p])) return 0;
  return p - i;
}

// Masks every UUID in `s` that stands as a word of its own.
std::string MaskUuids(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if ((i == 0 || !IsWordChar(s[i - 1])) && IsHex(s[i])) {
      if (std::size_t n = UuidAt(s, i)) {
        out += kMasked;
        i += n;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Masks the value after each secret-bearing name: `name "v"`, `"name": "v"`, `name=v`,
// `name: v`, and `Bearer v`.
std::string MaskNamedValues(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!std::isalpha(static_cast<unsigned char>(s[i])) || (i > 0 && IsWordChar(s[i - 1]))) {
      out += s[i++];
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && (IsWordChar(s[end]) || s[end] == '.')) ++end;
    std::string_view word = s.substr(i, end - i);
    // A dotted path ("tls.reality.public_key") counts by its last part.
    std::string_view last = word.substr(word.rfind('.') == std::string_view::npos
                                            ? 0
                                            : word.rfind('.') + 1);
    const bool bearer = EqualsIgnoreCaseAscii(word, "bearer");
    if (!bearer && !IsSecretName(last)) {
      out.append(word);
      i = end;
      continue;
    }
    out.append(word);
    std::size_t p = end;
    if (p < s.size() && s[p] == '"') out += s[p++];  // the closing quote of a JSON name
    std::size_t q = p;
    while (q < s.size() && s[q] == ' ') ++q;
    bool separated = false;
    if (q < s.size() && (s[q] == ':' || s[q] == '=')) {
      separated = true;
      ++q;
      while (q < s.size() && s[q] == ' ') ++q;
    }
    if (q < s.size() && s[q] == '"') {
      // A quoted value, up to its closing quote (escaped quotes stay inside).
      std::size_t v = q + 1;
      while (v < s.size() && s[v] != '"') v += (s[v] == '\\' && v + 1 < s.size()) ? 2 : 1;
      out.append(s.substr(p, q + 1 - p));
      out += kMasked;
      i = std::min(v, s.size());
      continue;
    }
    if (separated || (bearer && q > p)) {
      std::size_t v = q;
      while (v < s.size() && !std::isspace(static_cast<unsigned char>(s[v])) && s[v] != ',' &&
             s[v] != ';' && s[v] != '&' && s[v] != '}' && s[v] != ')') {
        ++v;
      }
      if (v > q) {
        out.append(s.substr(p, q - p));
        out += kMasked;
        i = v;
        continue;
      }
    }
    i = p;
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view what) {
  if (what.empty()) return;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) {
    s.replace(at, what.size(), kMasked);
    at += kMasked.size();
  }
}

void CollectSecrets(const json& j, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (v.is_string() && IsSecretName(k)) {
        out.push_back(v.get<std::string>());
      } else {
        CollectSecrets(v, out);
      }
    }
  } else if (j.is_array()) {
    for (const auto& v : j) CollectSecrets(v, out);
  }
}

}  // namespace

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& literals) {
  std::string s(text);
  // Longest first, so a secret that contains another is masked whole.
  std::vector<const std::string*> order;
  for (const auto& l : literals) order.push_back(&l);
  std::sort(order.begin(), order.end(),
            [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const std::string* l : order) ReplaceAll(s, *l);
  return MaskUuids(MaskNamedValues(s));
}

std::vector<std::string> SecretsInConfig(const json& config) {
  std::vector<std::string> out;
  CollectSecrets(config, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  return out;
}

json MaskSecretMembers(const json& doc) {
  if (doc.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : doc.items()) {
      out[k] = (v.is_string() && IsSecretName(k) && !v.get<std::string>().empty())
                   ? json(std::string(kMasked))
                   : MaskSecretMembers(v);
    }
    return out;
  }
  if (doc.is_array()) {
    json out = json::array();
    for (const auto& v : doc) out.push_back(MaskSecretMembers(v));
    return out;
  }
  return doc;
}

}  // namespace lodestel::backend
