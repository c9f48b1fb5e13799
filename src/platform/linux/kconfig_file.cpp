#include "platform/linux/kconfig_file.h"

#include "base/strings.h"

namespace lodestel::platform {

namespace {

bool IsHeader(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() == '['; }

bool IsHeaderOf(std::string_view trimmed, std::string_view group) {
  return trimmed.size() == group.size() + 2 && trimmed.front() == '[' && trimmed.back() == ']' &&
         trimmed.substr(1, group.size()) == group;
}

// The key of an entry line ("key=value", blanks around the key ignored); empty for comments,
// blank lines and headers.
std::string_view EntryKey(std::string_view line) {
  std::string_view t = TrimView(line);
  if (t.empty() || t.front() == '#' || IsHeader(t)) return {};
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  return TrimView(line.substr(0, eq));
}

}  // namespace

KConfigFile::KConfigFile(std::string_view text) {
  if (text.empty()) return;
  final_newline_ = text.back() == '\n';
  if (final_newline_) text.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines_.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::string KConfigFile::Text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  if (!lines_.empty() && final_newline_) out += '\n';
  return out;
}

bool KConfigFile::HasGroup(std::string_view group) const {
  for (const auto& l : lines_) {
    if (IsHeaderOf(TrimView(l), group)) return true;
  }
  return false;
}

std::vector<size_t> KConfigFile::KeyLines(std::string_view group, std::string_view key) const {
  std::vector<size_t> out;
  bool in_group = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view t = TrimView(lines_[i]);
    if (IsHeader(t)) {
      in_group = IsHeaderOf(t, group);
    } else if (in_group && EntryKey(lines_[i]) == key) {
      out.push_back(i);
    }
  }
  return out;
}

std::optional<std::string> KConfigFile::Get(std::string_view group, std::string_view key) const {
  auto found = KeyLines(group, key);
  if (found.empty()) return std::nullopt;
  const std::string& line = lines_[found.back()];
  return line.substr(line.find('=') + 1);
}

void KConfigFile::Set(std::string_view group, std::string_view key, std::string_view value) {
  auto found = KeyLines(group, key);
  if (!found.empty()) {
    std::string& line = lines_[found.back()];
    line.resize(line.find('=') + 1);
    line += value;
    return;
  }
  std::string entry = std::string(key) + "=" + std::string(value);
  // After the last entry (or the header) of the group's last section, so blank lines that
  // separate it from the next group stay where they are.
  std::optional<size_t> insert_at;
  bool in_group = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view t = TrimView(lines_[i]);
    if (IsHeader(t)) {
      in_group = IsHeaderOf(t, group);
      if (in_group) insert_at = i + 1;
    } else if (in_group && !t.empty()) {
      insert_at = i + 1;
    }
  }
  if (insert_at) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*insert_at), std::move(entry));
    return;
  }
  if (lines_.empty()) final_newline_ = true;
  lines_.push_back("[" + std::string(group) + "]");
  lines_.push_back(std::move(entry));
}

void KConfigFile::Remove(std::string_view group, std::string_view key) {
  auto found = KeyLines(group, key);
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

void KConfigFile::RemoveEmptyGroup(std::string_view group) {
  for (size_t i = lines_.size(); i-- > 0;) {
    if (!IsHeaderOf(TrimView(lines_[i]), group)) continue;
    bool empty = i + 1 == lines_.size() || IsHeader(TrimView(lines_[i + 1]));
    if (empty) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

}  // namespace lodestel::platform
