/*
 * Small ASCII string utilities, printf-style formatting, a 64-bit FNV-1a hash, a strict UTF-8
 * validator and local-time formatting. Case folding and whitespace trimming touch only ASCII
 * bytes, so multibyte UTF-8 sequences pass through unchanged.
 */
#include "base/strings.h"

#include <cstdint>

#include <cstdarg>
#include <cstdio>

namespace lodestel {

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::string_view TrimView(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  // Empty or all-whitespace input leaves b equal to e and yields an empty view into s.
  return s.substr(b, e - b);
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of s, so a prefix longer than s simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The piece after the last separator is always added, so "a,,b" gives three pieces and ""
      // gives one empty piece.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string StrFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first pass, with a null buffer, only measures the length. The copy ap2 is needed because a
  // va_list is used up once read.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // One extra byte holds the terminator vsnprintf writes, and the size is then cut back to the
    // text length. A zero or negative n leaves the result empty.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::uint64_t Fnv1a64(std::string_view s) {
  // These are the 64-bit FNV-1a offset basis and prime. Each byte is XORed in before the multiply,
  // which wraps modulo 2^64.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte plus n continuation bytes must fit: with 2 bytes left, a three-byte lead (n =
    // 2) fails because 2 <= 2.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Example: C0 80 decodes to 0, an overlong form below 0x80, and ED A0 80 decodes to 0xD800, a
    // surrogate, so both are rejected.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string FormatLocalTime(std::time_t at, const char* format) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &at);
#else
  localtime_r(&at, &tm);
#endif
  char buf[128];
  // strftime returns 0 when the result does not fit in 128 bytes, which yields an empty string.
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

}  // namespace lodestel
