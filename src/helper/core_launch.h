// helper: starting the core as the calling user with nothing of root's but CAP_NET_ADMIN (what a
// tun device, its routes and its socket marks need). Groups, gid and uid are the user's; the
// capability is ambient so it survives the exec; no-new-privileges; the bounding set holds only
// that one capability; a clean environment whose PATH finds no program, so the core cannot
// start helpers (resolvectl would ask polkit on every connect). A caller that is root gets the
// same: root's uid, but only that capability, and none back at the exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace lodestel::helper {

struct CoreUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name;
  std::string home;
  std::string runtime_dir;  // /run/user/<uid>
};

// The user's identity from the account database: primary group, supplementary groups, home.
Result<CoreUser> LookUpUser(uid_t uid);

struct LaunchPlan {
  int exe_fd = -1;                 // executed by descriptor (the one whose bytes were checked)
  std::vector<std::string> args;   // argv, argv[0] included
  int stdin_fd = -1;               // -1: /dev/null
  int stderr_fd = -1;              // -1: /dev/null; standard output goes to the same place
  CoreUser user;
  std::string empty_path_dir;      // PATH: a directory with no programs in it
};

struct LaunchedCore {
  pid_t pid = -1;
  int pidfd = -1;  // owned by the caller; readable when the process ends
};

// Forks and executes. Fails, with the step and the system's reason, when any step of the
// privilege drop or the exec fails in the child (nothing runs then).
Result<LaunchedCore> LaunchCore(const LaunchPlan& plan);

}  // namespace lodestel::helper
