// platform (Linux): the user's home and configuration folders by the XDG base directory rules.
#pragma once

#include <filesystem>
#include <string>

namespace lodestel::platform {

// $HOME, else the home folder of the user's password entry; empty when neither is known.
std::string HomeDir();
// $XDG_CONFIG_HOME when set to an absolute path, else ~/.config.
std::filesystem::path ConfigHome();

}  // namespace lodestel::platform
