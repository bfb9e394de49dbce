// Runs a real PAM client (pamtester, vsftpd) under a chosen SIGCHLD
// disposition, bounded by a deadline: what the library's tool runs must stay
// invisible to. The test side, independent of the library's launcher.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pdc::test {

// How the client process treats SIGCHLD.
enum class Disposition {
  kDefault,    // SIG_DFL
  kIgnored,    // SIG_IGN, inherited across exec from the launching process
  kNoCldWait,  // SA_NOCLDWAIT, set in the client by the preloaded shim
  kReaper,     // a handler reaping with waitpid(-1, WNOHANG) in a loop (the shim)
};

inline const char* disposition_name(Disposition d) {
  switch (d) {
    case Disposition::kDefault: return "Default";
    case Disposition::kIgnored: return "Ignored";
    case Disposition::kNoCldWait: return "NoCldWait";
    case Disposition::kReaper: return "Reaper";
  }
  return "?";
}

inline void PrintTo(Disposition d, std::ostream* os) { *os << disposition_name(d); }

// The PAM service of the check (auth and account through the module),
// written only in the sandbox's /etc: its overlay vanishes with it. False
// when it cannot be written.
inline bool write_check_service(const char* service, const char* module) {
  std::ofstream pam(std::string("/etc/pam.d/") + service, std::ios::trunc);
  pam << "auth required " << module << "\n"
      << "account required " << module << "\n";
  pam.close();
  return static_cast<bool>(pam);
}

inline bool is_executable(const char* path) {
  struct stat st;
  return path != nullptr && *path != '\0' && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path, X_OK) == 0;
}

// The environment for a client that loads the PAM module: the shim for the
// dispositions that must be set inside it, and, in a sanitizer build, the
// sanitizer's runtime first (the module is instrumented, the client is not).
inline std::vector<std::string> client_environment(Disposition d) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    if (var.rfind("LD_PRELOAD=", 0) != 0 && var.rfind("PDC_CLIENT_SIGCHLD=", 0) != 0)
      env.push_back(var);
  }
  std::string preload = PDC_CLIENT_SANITIZER_RUNTIME;
  if (d == Disposition::kNoCldWait || d == Disposition::kReaper) {
    if (!preload.empty()) preload += ':';
    preload += PDC_SIGCHLD_PRELOAD;
    env.push_back(std::string("PDC_CLIENT_SIGCHLD=") +
                  (d == Disposition::kNoCldWait ? "nocldwait" : "reaper"));
  }
  if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
  if (*PDC_CLIENT_SANITIZER_RUNTIME != '\0') {
    // The client and libpam are not ours to hold to leak checks.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
  }
  return env;
}

inline double seconds_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A started client: its own process group, so that a deadline ends all of it.
struct Client {
  pid_t pid = -1;
  int in = -1;   // its standard input (closed after the input is written)
  int out = -1;  // its standard output and error, merged
};

inline Client start_client(const std::vector<std::string>& argv, Disposition d) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<std::string> env = client_environment(d);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    struct sigaction sa {};
    sa.sa_handler = d == Disposition::kIgnored ? SIG_IGN : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(in[0]);
  close(out[1]);
  return Client{pid, in[1], out[0]};
}

// Ends the client's whole process group and reaps it; its status, or -1.
inline int stop_client(Client& c) {
  int status = -1;
  if (c.pid > 0) {
    kill(-c.pid, SIGKILL);
    int st;
    while (waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    c.pid = -1;
  }
  if (c.in >= 0) close(c.in);
  if (c.out >= 0) close(c.out);
  c.in = c.out = -1;
  return status;
}

struct ClientResult {
  int status = -1;         // exit code, 128+N for signal N, -1 past the deadline
  bool timed_out = false;  // killed at the deadline
  std::string output;      // standard output and error
  double seconds = 0;
};

// Runs argv under disposition d with input on its standard input; past
// timeout seconds the client and all it started are killed.
inline ClientResult run_client(const std::vector<std::string>& argv, const std::string& input,
                               Disposition d, double timeout) {
  const double start = seconds_now();
  Client c = start_client(argv, d);
  ::signal(SIGPIPE, SIG_IGN);
  if (!input.empty() && write(c.in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    stop_client(c);
    throw std::runtime_error("cannot write the client's input");
  }
  close(c.in);
  c.in = -1;
  ClientResult r;
  for (;;) {
    double left = start + timeout - seconds_now();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd p{c.out, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = read(c.out, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    r.output.append(buf, static_cast<size_t>(got));
  }
  if (!r.timed_out) {
    // Output closed: the client is ending; wait for it within the deadline.
    for (;;) {
      int st;
      pid_t w = waitpid(c.pid, &st, WNOHANG);
      if (w == c.pid) {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        c.pid = -1;
        break;
      }
      if (seconds_now() > start + timeout) {
        r.timed_out = true;
        break;
      }
      usleep(2000);
    }
  }
  stop_client(c);
  if (r.timed_out) r.status = -1;
  r.seconds = seconds_now() - start;
  return r;
}

}  // namespace pdc::test
