// platform (Linux): a KDE configuration file (KConfig's INI dialect, e.g. kioslaverc) edited line
// by line. Only the keys a caller sets or removes change; every other group, key, comment, blank
// line and the final line break stay byte for byte, so taking a change back gives the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lodestel::platform {

class KConfigFile {
 public:
  explicit KConfigFile(std::string_view text);
  std::string Text() const;

  // A group may be spread over several "[Group]" sections; KConfig reads them as one, and a later
  // line of a key wins over an earlier one.
  bool HasGroup(std::string_view group) const;

  // The text after "=" of the key's last line in the group, as stored (no unescaping).
  std::optional<std::string> Get(std::string_view group, std::string_view key) const;

  // Replaces the value of the key's last line, keeping everything up to and including "=".
  // A missing key is added after the last entry of the group's last section; a missing group is
  // added at the end of the file.
  void Set(std::string_view group, std::string_view key, std::string_view value);

  // Removes every line of the key in the group.
  void Remove(std::string_view group, std::string_view key);

  // Removes the headers of the group's sections that hold no line at all.
  void RemoveEmptyGroup(std::string_view group);

 private:
  // Indexes of the lines holding `key` in `group`, in file order.
  std::vector<size_t> KeyLines(std::string_view group, std::string_view key) const;

  std::vector<std::string> lines_;
  bool final_newline_ = true;
};

}  // namespace lodestel::platform
