// base: JSON encoding helpers shared by every module that writes JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lodestel {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Replaces "<", ">" and "&" by \u003c, \u003e and \u0026. Safe on encoded JSON text because
// those characters can only occur inside strings there; keeps the text safe inside a <script>.
std::string EscapeHtmlInJson(std::string_view encoded);

// Encodes compactly (no spaces) with the HTML-sensitive characters escaped.
std::string EncodeJson(const json& j);
std::string EncodeJson(const ordered_json& j);

// Encodes with two-space indentation, one member per line, no trailing line feed, HTML-sensitive
// characters escaped. Plain `json` objects come out with sorted keys.
std::string EncodeJsonIndented(const json& j);
std::string EncodeJsonIndented(const ordered_json& j);

// Nesting deeper than this is refused before parsing: copying or encoding a value recurses once
// per level, and no document of ours comes anywhere near it.
inline constexpr size_t kMaxJsonDepth = 128;

// True when no array or object in `text` nests deeper than `max_depth`. Counts brackets outside
// strings, so it is exact for well-formed JSON and cheap enough to run before every parse.
bool JsonDepthWithin(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The error text for a document refused by JsonDepthWithin.
std::string JsonTooDeepMessage();

// Parses without throwing; returns a discarded value on malformed input and on input nested
// deeper than kMaxJsonDepth.
json ParseJsonLenient(std::string_view text);

}  // namespace lodestel
