// A stand-in for the core, started by the helper in the tests: it reads its configuration from
// standard input, opens the tun device and adds routing rules the way sing-box does with
// auto_route, says so on standard error, and waits for SIGTERM. Killed, it leaves the rules
// behind exactly as a killed core does.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::string config;
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) config.append(buf, static_cast<std::size_t>(n));
  std::fprintf(stderr, "probe-core: config %zu bytes\n", config.size());
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lodestel0", IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::fprintf(stderr, "probe-core: tun: %s\n", std::strerror(errno));
  } else {
    const bool ok = Ip({"addr", "add", "172.19.0.1/30", "dev", "lodestel0"}) &&
                    Ip({"link", "set", "lodestel0", "up"}) &&
                    Ip({"route", "add", "default", "dev", "lodestel0", "table", "2187"}) &&
                    Ip({"rule", "add", "pref", "9300", "to", "172.19.0.0/30", "lookup", "2187"}) &&
                    Ip({"rule", "add", "pref", "9301", "lookup", "2187", "suppress_prefixlength", "0"}) &&
                    Ip({"rule", "add", "pref", "9310", "lookup", "main"}) &&
                    Ip({"-6", "rule", "add", "pref", "9300", "unreachable"});
    std::fprintf(stderr, "probe-core: tun lodestel0%s\n", ok ? ", rules" : ", rules failed");
  }
  std::fprintf(stderr, "probe-core: ready\n");
  int sig = 0;
  sigwait(&set, &sig);
  std::fprintf(stderr, "probe-core: stopping\n");
  return 0;
}
