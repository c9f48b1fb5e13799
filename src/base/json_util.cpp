/*
 * JSON text helpers: encoders that never throw on bad UTF-8 and that escape HTML-sensitive
 * characters, plus a parse path that checks bracket depth first and then parses without
 * exceptions. The four encoders differ only in indentation and in key order, which comes from the
 * value type.
 */
#include "base/json_util.h"

namespace lodestel {

std::string EscapeHtmlInJson(std::string_view encoded) {
  std::string out;
  // Sixteen extra bytes absorb a few escapes before the string must grow, and each escape adds
  // five bytes.
  out.reserve(encoded.size() + 16);
  for (char c : encoded) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {
// Invalid UTF-8 from outside must never throw out of an encoder: replace it.
constexpr auto kHandler = nlohmann::json::error_handler_t::replace;
}  // namespace

// An indent of -1 gives the compact form, and the replace handler turns invalid UTF-8 into U+FFFD
// instead of throwing.
std::string EncodeJson(const json& j) { return EscapeHtmlInJson(j.dump(-1, ' ', false, kHandler)); }
std::string EncodeJson(const ordered_json& j) {
  return EscapeHtmlInJson(j.dump(-1, ' ', false, kHandler));
}
std::string EncodeJsonIndented(const json& j) {
  return EscapeHtmlInJson(j.dump(2, ' ', false, kHandler));
}
std::string EncodeJsonIndented(const ordered_json& j) {
  return EscapeHtmlInJson(j.dump(2, ' ', false, kHandler));
}

bool JsonDepthWithin(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash escapes exactly the next character, so an escaped quote inside a string does
      // not end it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Example: with max_depth 2, the text "[[[" fails at the third bracket without reading any
        // further.
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // Extra closers never push depth below zero. Malformed text is left for the parser to
        // reject.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::string JsonTooDeepMessage() {
  return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

json ParseJsonLenient(std::string_view text) {
  // The depth check comes first because the parser recurses once per level. Too-deep input returns
  // the same discarded value as malformed input.
  if (!JsonDepthWithin(text)) return json(json::value_t::discarded);
  return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace lodestel
