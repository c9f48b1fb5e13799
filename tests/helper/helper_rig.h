// What the helper's tests share: running ip(8) and friends, a peer network namespace standing for
// the local network and the internet with listeners that record what reaches them, and the
// probes of the kill-switch matrix. The test process runs as root in a network namespace of its
// own (scripts/netns-run.sh).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

// Declared for posix_spawnp, which RunCommand hands the test process's own environment.
extern char** environ;

namespace lodestel::helper::testing {

// status stays -1 when the pipe or the spawn failed. Otherwise it is the exit code, or 128 plus
// the signal number, as a shell reports it.
struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs args[0], found on PATH, with standard output and error both sent into one pipe. It reads
// until end of file, then reaps the child. The pipe is close-on-exec, so in the child only
// descriptors 1 and 2 (the dup2 copies) stay open.
inline CommandResult RunCommand(std::vector<std::string> args) {
  int pipefd[2];
  CommandResult r;
  if (pipe2(pipefd, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed before reading, or read would never see end of file
  // while this process still held a writer.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    // posix_spawnp returns the error number instead of setting errno. status stays -1 here and
    // output names the error.
    r.output = std::string("spawn: ") + std::strerror(rc);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// `sh -c script`, for rig set-up where a failure is the test's own fault.
inline CommandResult Sh(const std::string& script) { return RunCommand({"sh", "-ec", script}); }

// Addresses of the rig. The peer holds the "internet" (TEST-NET addresses on its loopback) and
// a host of the local network on the link between the two.
inline constexpr const char* kLanPeer = "192.168.77.2";
// These addresses are placed on the peer's loopback by PeerNet, so from our namespace they are
// reached only through the default routes over ks0.
inline constexpr const char* kWeb4 = "203.0.113.80";
inline constexpr const char* kWeb6 = "2001:db8:80::80";
inline constexpr const char* kServer4 = "198.51.100.10";
inline constexpr const char* kDns4 = "198.51.100.53";
// Socket mark for Probe. 0x4c54 is 19540, the same value the policy table accepts as a routing
// mark of its own.
inline constexpr std::uint32_t kMark = 0x4c54;

// A peer network namespace with a veth link to ours and listeners: TCP 80 and 443 answering a
// line of HTTP, UDP 53 echoing. Every packet or connection that reaches a listener is counted.
class PeerNet {
 public:
  // Three pipes order the start-up. The child signals on ready once it is in its new network
  // namespace, then waits on go. Meanwhile the parent creates the veth pair, moves ks1 into the
  // child's namespace by pid, and sets addresses on both sides. The child then binds its listeners
  // and writes a line on log. The parent closes its copies of the child's pipe ends, so a child
  // that exits early shows up as end of file.
  PeerNet() {
    int ready[2], go[2], log[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0 || pipe2(log, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (unshare(CLONE_NEWNET) != 0) _exit(1);
      char c = 1;
      (void)!write(ready[1], &c, 1);
      if (read(go[0], &c, 1) != 1) _exit(1);
      Serve(log[1]);
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    close(log[1]);
    log_fd_ = log[0];
    // Non-blocking, so Drain takes whatever is buffered and returns instead of waiting.
    fcntl(log_fd_, F_SETFL, O_NONBLOCK);
    char c;
    // Fails here if unshare failed: the child exits and read returns 0. ok_ then stays false.
    if (read(ready[0], &c, 1) != 1) return;
    close(ready[0]);
    const std::string p = std::to_string(pid_);
    auto r = Sh("ip link add ks0 type veth peer name ks1 netns " + p +
                "; ip addr add 192.168.77.1/24 dev ks0; ip addr add 2001:db8:77::1/64 dev ks0 nodad"
                "; ip link set ks0 up"
                "; ip route add default via 192.168.77.2; ip -6 route add default via 2001:db8:77::2"
                "; nsenter -t " + p + " -n sh -ec 'ip link set lo up; ip link set ks1 up"
                "; ip addr add 192.168.77.2/24 dev ks1; ip addr add 2001:db8:77::2/64 dev ks1 nodad"
                "; ip addr add 203.0.113.80/32 dev lo; ip addr add 198.51.100.10/32 dev lo"
                "; ip addr add 198.51.100.53/32 dev lo; ip addr add 2001:db8:80::80/128 dev lo'");
    setup_output_ = r.output;
    // sh -e stops at the first failing step, so ok_ reflects the whole script. go is sent either
    // way, so the child never waits forever.
    ok_ = r.status == 0;
    (void)!write(go[1], "g", 1);
    close(go[1]);
    // The listeners are up once the first line arrives.
    pollfd pfd{log_fd_, POLLIN, 0};
    // Waits at most 5 s for the listeners' "ready" line. Drain then consumes it and hits_ is
    // cleared, so it is never reported as a hit.
    ok_ = ok_ && poll(&pfd, 1, 5000) == 1;
    Drain();
    hits_.clear();
  }

  ~PeerNet() {
    if (pid_ > 0) {
      // Serve never returns, so the child is killed rather than asked to stop.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (log_fd_ >= 0) close(log_fd_);
    // Deleting one end of a veth pair removes both ends.
    RunCommand({"ip", "link", "del", "ks0"});
  }

  bool ok() const { return ok_; }
  const std::string& setup_output() const { return setup_output_; }

  // What reached the listeners since the last call, one line each ("tcp 203.0.113.80:80",
  // "udp 198.51.100.53:53").
  std::vector<std::string> TakeHits() {
    Drain();
    return std::exchange(hits_, {});
  }

 private:
  // Reads until the non-blocking pipe is empty, then moves only complete lines into hits_. A
  // partial line waits in partial_ until its newline arrives.
  void Drain() {
    char buf[4096];
    ssize_t n;
    while ((n = read(log_fd_, buf, sizeof buf)) > 0) partial_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      hits_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }

  static std::string Local(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      port = ntohs(a->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
  }

  // Binds wildcard sockets for IPv4 and IPv6 on ports 80 and 443 (TCP) and 53 (UDP), six in all,
  // then serves forever. IPV6_V6ONLY lets each IPv6 socket share its port with the IPv4 one. A
  // failed bind ends the child with status 2, so the "ready" line never comes.
  static void Serve(int log) {
    std::vector<pollfd> fds;
    std::vector<int> udp;
    for (int family : {AF_INET, AF_INET6}) {
      for (int port : {80, 443, 53}) {
        const int type = port == 53 ? SOCK_DGRAM : SOCK_STREAM;
        const int s = socket(family, type, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
          auto* a = reinterpret_cast<sockaddr_in*>(&ss);
          a->sin_family = AF_INET;
          a->sin_port = htons(static_cast<std::uint16_t>(port));
          len = sizeof *a;
        } else {
          auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
          a->sin6_family = AF_INET6;
          a->sin6_port = htons(static_cast<std::uint16_t>(port));
          len = sizeof *a;
        }
        if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) _exit(2);
        if (type == SOCK_STREAM) listen(s, 16);
        // Where a datagram was addressed: needs the packet info.
        if (type == SOCK_DGRAM) {
          if (family == AF_INET) setsockopt(s, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
          else setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
        }
        fds.push_back({s, POLLIN, 0});
        // Kept in step with fds: entry i says whether socket i is UDP.
        udp.push_back(type == SOCK_DGRAM);
      }
    }
    (void)!write(log, "ready\n", 6);
    for (;;) {
      // No timeout. A failed poll, such as one interrupted by a signal, simply retries.
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        if (!udp[i]) {
          const int c = accept(fds[i].fd, nullptr, nullptr);
          if (c < 0) continue;
          const std::string line = "tcp " + Local(c) + "\n";
          (void)!write(log, line.data(), line.size());
          (void)!write(c, "HTTP/1.0 200 OK\r\n\r\n", 19);
          close(c);
        } else {
          char buf[512];
          char ctrl[256];
          sockaddr_storage from{};
          iovec iov{buf, sizeof buf};
          msghdr m{};
          m.msg_name = &from;
          m.msg_namelen = sizeof from;
          m.msg_iov = &iov;
          m.msg_iovlen = 1;
          m.msg_control = ctrl;
          m.msg_controllen = sizeof ctrl;
          const ssize_t n = recvmsg(fds[i].fd, &m, 0);
          if (n < 0) continue;
          char host[INET6_ADDRSTRLEN] = "?";
          // The answer leaves from the address the question went to, as a resolver's does.
          for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            // Setting ipi_spec_dst to the query's destination and clearing the interface index,
            // then handing the same control data to sendmsg, makes the reply leave from the
            // address the query went to. A connected UDP probe accepts only replies from that
            // address.
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
              auto* pi = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
              inet_ntop(AF_INET, &pi->ipi_addr, host, sizeof host);
              pi->ipi_spec_dst = pi->ipi_addr;
              pi->ipi_ifindex = 0;
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
              auto* pi = reinterpret_cast<in6_pktinfo*>(CMSG_DATA(c));
              inet_ntop(AF_INET6, &pi->ipi6_addr, host, sizeof host);
              pi->ipi6_ifindex = 0;
            }
          }
          // Always ":53", since port 53 is the only UDP listener.
          const std::string line = std::string("udp ") + host + ":53\n";
          (void)!write(log, line.data(), line.size());
          // Shortens the iovec to the bytes received, so the echo matches the query.
          // msg_controllen already holds the length recvmsg filled in.
          iov.iov_len = static_cast<std::size_t>(n);
          sendmsg(fds[i].fd, &m, 0);
        }
      }
    }
  }

  pid_t pid_ = -1;
  int log_fd_ = -1;
  bool ok_ = false;
  std::string setup_output_;
  std::string partial_;
  std::vector<std::string> hits_;
};

// Tries IPv4 text, then IPv6. The storage is zeroed first, so fields such as sin6_flowinfo and
// sin6_scope_id are 0. Host names are not resolved and give false.
inline bool FillAddress(const std::string& host, int port, sockaddr_storage* ss, socklen_t* len) {
  *ss = {};
  auto* a4 = reinterpret_cast<sockaddr_in*>(ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    *len = sizeof *a4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    *len = sizeof *a6;
    return true;
  }
  return false;
}

// One probe: "OK" when the peer answered, else the errno's name-ish text ("refused",
// "denied", "timeout", or strerror).
inline std::string Probe(bool udp, const std::string& host, int port, std::uint32_t mark = 0) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!FillAddress(host, port, &ss, &len)) return "bad address";
  // Non-blocking, so a TCP connect returns EINPROGRESS and every wait goes through poll with a 2 s
  // limit.
  const int s = socket(ss.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return std::strerror(errno);
  // Closes the socket on every return from here on.
  auto done = [&](std::string r) {
    close(s);
    return r;
  };
  auto name = [](int e) -> std::string {
    if (e == ECONNREFUSED) return "refused";
    if (e == EPERM || e == EACCES) return "denied";
    if (e == ENETUNREACH || e == EHOSTUNREACH) return "unreachable";
    return std::strerror(e);
  };
  // A failure to set the mark returns "mark ..." instead of probing without it.
  if (mark != 0 && setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return done("mark " + name(errno));
  if (udp) {
    // Connected, so that an ICMP error comes back as the socket's error.
    if (connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return done(name(errno));
    // A one-byte query, which the peer echoes back.
    if (send(s, "q", 1, 0) < 0) return done(name(errno));
  } else if (connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    return done(name(errno));
  }
  // TCP waits for writability, which means connect finished one way or the other. UDP waits for
  // the echo or a queued error.
  pollfd pfd{s, static_cast<short>(udp ? POLLIN : POLLOUT), 0};
  if (poll(&pfd, 1, 2000) != 1) return done("timeout");
  int err = 0;
  socklen_t el = sizeof err;
  // Holds a failed connect's error, or for UDP an ICMP error, such as a port unreachable reported
  // as ECONNREFUSED.
  getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el);
  if (err != 0) return done(name(err));
  // A finished TCP connect then waits for the peer's reply line.
  if (!udp) {
    pfd.events = POLLIN;
    if (poll(&pfd, 1, 2000) != 1) return done("timeout");
  }
  char buf[64];
  const ssize_t n = recv(s, buf, sizeof buf, 0);
  if (n < 0) return done(name(errno));
  // Zero bytes read means a TCP peer closed without writing, which gives "closed".
  return done(n > 0 ? "OK" : "closed");
}

}  // namespace lodestel::helper::testing
