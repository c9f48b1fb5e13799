// proxycore (internal): the streaming reader that pulls the traffic totals out of a /connections
// answer without keeping its connection list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lodestel::proxycore::internal {

// Fed the answer chunk by chunk, keeps the JSON text with the value of the top-level
// "connections" member replaced by null; nothing of that value is held however long it is.
// Strings, escapes and nesting are tracked across chunk boundaries. A skipped value whose
// brackets do not match is kept as a byte the decoder refuses, so a malformed list still fails.
class ConnectionsSkimmer {
 public:
  explicit ConnectionsSkimmer(std::uint64_t keep_limit) : keep_limit_(keep_limit) {}

  // False once the text kept would pass the limit; what was kept is then cut at the limit.
  bool Feed(std::string_view chunk);
  const std::string& Kept() const { return kept_; }

 private:
  bool Keep(std::string_view s);

  std::uint64_t keep_limit_;
  std::string kept_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  static constexpr size_t kMaxSkippedDepth = 64;

  bool skipping_ = false;       // inside the value of the top-level "connections"
  bool broken_ = false;         // its brackets did not match
  std::string closers_;         // the closing brackets the skipped value still owes
  bool key_candidate_ = false;  // the string being read is at the top level
  std::string last_string_;     // the last top-level string, up to a few bytes
};

}  // namespace lodestel::proxycore::internal
