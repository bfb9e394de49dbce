// Scripting and inspecting the simulated appliance's stand-in tools
// (ntlm_auth, wbinfo, getDomainServers, appriv) from a test that runs inside
// pdc-sandbox. The tools and this header meet in files under /run/pdcsim/tools,
// a tmpfs private to each sandboxed run; see sim/tools/pdcsim-tool.
//
// Failures to write or read those files throw std::runtime_error, which
// GoogleTest reports as a failure of the test that called.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace pdc::test {

inline constexpr char kSimStateDir[] = "/run/pdcsim";
inline constexpr char kToolStateDir[] = "/run/pdcsim/tools";

// One run of a stand-in tool, in the order the runs started.
struct ToolCall {
  std::string tool;                  // "ntlm_auth", "wbinfo", ...
  std::vector<std::string> argv;     // the path the tool was run by, then its arguments
  std::string stdin_text;            // the bytes the tool read from its standard input
  std::vector<std::string> cmdline;  // its /proc/PID/cmdline ("/bin/bash", the tool's path, the arguments)
};

// What the stand-in domain does when a tool is not scripted.
enum class DomainState {
  kUp,              // answers as a working domain
  kControllerDown,  // winbindd runs but no controller answers
  kWinbindDown,     // winbindd is not running
};

namespace detail {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline void make_dirs(const std::string& path) {
  std::string part;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + part + ": " + std::strerror(errno));
    }
  }
}

inline void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          remove_tree(path + "/" + e->d_name);
      }
      ::closedir(dir);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

inline std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The key's directory name, as the stand-in tools form it.
inline std::string key_dir(std::string_view key) {
  if (key.empty() || key == "*") return "default";
  std::string out = "k-";
  for (unsigned char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

inline std::string script_dir(std::string_view tool, std::string_view key) {
  return std::string(kToolStateDir) + "/script/" + std::string(tool) + "/" + key_dir(key);
}

}  // namespace detail

// True inside pdc-sandbox: /run/pdcsim is a mount of its own there and holds
// the sandbox's marker; on the machine neither exists.
inline bool in_sandbox() {
  struct stat run, sim, marker;
  return ::stat("/run", &run) == 0 && ::stat(kSimStateDir, &sim) == 0 && S_ISDIR(sim.st_mode) &&
         run.st_dev != sim.st_dev && ::stat("/run/pdcsim/sandbox", &marker) == 0 &&
         S_ISREG(marker.st_mode);
}

// True inside a sandbox made by an unprivileged user (a user namespace whose
// root is that user): changing a file's owner to another user fails there.
inline bool sandbox_unprivileged() {
  if (!in_sandbox()) return false;
  return detail::read_file("/run/pdcsim/sandbox").find("mode=user") != std::string::npos;
}

// Skips the current test, with the reason, when it does not run inside the
// sandbox: a test that writes the appliance's fixed paths never runs on the
// machine itself.
//
// Like GTEST_SKIP, these macros return from the function they stand in: they
// end the test only in its body or in SetUp (GoogleTest then runs no body,
// but still TearDown, which should check IsSkipped() before it checks
// anything). Called from a helper, they end the helper alone: the test must
// check IsSkipped() after it.
#define PDC_REQUIRE_SANDBOX()                                                       \
  do {                                                                              \
    if (!::pdc::test::in_sandbox())                                                 \
      GTEST_SKIP() << "needs the simulated appliance: run it through pdc-sandbox";  \
  } while (0)

// Skips the current test, with the reason, in a sandbox made by an
// unprivileged user, where root is the only user: files cannot be given to
// other users (chown to any id but root's fails), no process can take
// another user's id, and the real domain cannot run.
#define PDC_REQUIRE_PRIVILEGED_SANDBOX()                                      \
  PDC_REQUIRE_ROOTS_SANDBOX_BECAUSE("an unprivileged user's sandbox has no "  \
                                    "other users to give files to or to run processes as")

// Skips, with "needs a sandbox made by root: " and why, outside the sandbox
// or in one made by an unprivileged user.
#define PDC_REQUIRE_ROOTS_SANDBOX_BECAUSE(why)                           \
  do {                                                                   \
    PDC_REQUIRE_SANDBOX();                                               \
    if (::pdc::test::sandbox_unprivileged())                             \
      GTEST_SKIP() << "needs a sandbox made by root: " << (why);         \
  } while (0)

// Skips the current test, with the reason, in a sandbox made by an
// unprivileged user: its layers cannot move or replace the machine's own
// files (a system tool, the fixture's account files), only add beside them.
#define PDC_REQUIRE_SANDBOX_THAT_REPLACES_SYSTEM_FILES()                      \
  PDC_REQUIRE_ROOTS_SANDBOX_BECAUSE("an unprivileged user's sandbox cannot "  \
                                    "move or replace the machine's own files")

// From now on `tool` answers every call whose key is `key` (the first
// argument without its leading dashes and without anything from "=" on:
// "--username=U" is "username", "-a" is "a", "k" is "k") by printing
// stdout_text and stderr_text and exiting with exit_status. An empty key (or
// "*") scripts the tool's answer for every key that has no script of its
// own. The tool still reads its standard input as the real one would.
inline void script_tool(std::string_view tool, std::string_view key, std::string_view stdout_text,
                        int exit_status, std::string_view stderr_text = "") {
  const std::string dir = detail::script_dir(tool, key);
  detail::make_dirs(dir);
  detail::write_file(dir + "/stdout", stdout_text);
  detail::write_file(dir + "/stderr", stderr_text);
  detail::write_file(dir + "/status", std::to_string(exit_status) + "\n");
}

// Back to the tool's own behaviour for `key` (an empty key: its default).
inline void unscript_tool(std::string_view tool, std::string_view key) {
  detail::remove_tree(detail::script_dir(tool, key));
}

// Removes every script of every tool.
inline void clear_tool_scripts() {
  const std::string dir = std::string(kToolStateDir) + "/script";
  detail::remove_tree(dir);
  detail::make_dirs(dir);
}

// How the unscripted tools behave: a working domain, one whose controller
// cannot be reached, or no winbindd at all.
inline void set_domain_state(DomainState state) {
  const char* word = state == DomainState::kControllerDown ? "controller-down"
                     : state == DomainState::kWinbindDown  ? "winbind-down"
                                                           : "up";
  detail::make_dirs(kToolStateDir);
  detail::write_file(std::string(kToolStateDir) + "/domain", std::string(word) + "\n");
}

// The stand-in domain also has these users or groups (kind "users" or
// "groups"): `wbinfo -n` finds them and the unscripted listings show them.
inline void domain_has(std::string_view kind, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += n + "\n";
  detail::write_file(std::string(kToolStateDir) + "/known-" + std::string(kind), text);
}

// The unscripted `wbinfo -u`/`-g` leave out these lines (exactly as listed).
inline void listing_leaves_out(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& n : lines) text += n + "\n";
  detail::write_file(std::string(kToolStateDir) + "/hidden", text);
}

// After `pings` more successful `wbinfo -P` runs the controller goes down,
// right after the last of them.
inline void controller_down_after_pings(int pings) {
  detail::write_file(std::string(kToolStateDir) + "/pings-left", std::to_string(pings) + "\n");
}

// Every recorded run of `tool` (every tool's when `tool` is empty), oldest first.
inline std::vector<ToolCall> tool_calls(std::string_view tool = "") {
  const std::string calls = std::string(kToolStateDir) + "/calls";
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(calls.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      size_t dot = name.find('.');
      if (dot == std::string_view::npos || dot == 0) continue;
      if (!tool.empty() && name.substr(dot + 1) != tool) continue;
      names.emplace_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());  // NNNNNN.TOOL: zero-padded sequence numbers
  std::vector<ToolCall> out;
  for (const std::string& name : names) {
    const std::string dir = calls + "/" + name;
    ToolCall call;
    call.tool = name.substr(name.find('.') + 1);
    call.argv = detail::split_nul(detail::read_file(dir + "/argv"));
    call.stdin_text = detail::read_file(dir + "/stdin");
    call.cmdline = detail::split_nul(detail::read_file(dir + "/cmdline"));
    out.push_back(std::move(call));
  }
  return out;
}

// Forgets every recorded run.
inline void clear_tool_calls() {
  const std::string calls = std::string(kToolStateDir) + "/calls";
  detail::remove_tree(calls);
  detail::make_dirs(calls);
  ::chmod(calls.c_str(), 01777);  // tools run under any id record there
}

// Back to the state every sandboxed run starts from: no scripts, no call
// records, a working domain. CTest runs each test in a sandbox of its own;
// a fixture's SetUp calls this so that a whole test program run by hand in
// one sandbox behaves the same.
inline void reset_tools() {
  clear_tool_scripts();
  clear_tool_calls();
  set_domain_state(DomainState::kUp);
  for (const char* f : {"known-users", "known-groups", "hidden", "pings-left"})
    detail::remove_tree(std::string(kToolStateDir) + "/" + f);
}

// Puts a bash wrapper at a system tool's path (the real tool kept under
// /usr/local/lib/pdc-faults) that runs action when the first argument
// matches the bash pattern key and else the real tool. Only in a sandbox
// that can replace the machine's own files.
inline void wrap_system_tool(const std::string& path, const std::string& key,
                             const std::string& action) {
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string keep = "/usr/local/lib/pdc-faults/" + name;
  ::mkdir("/usr/local/lib/pdc-faults", 0755);
  if (::access(keep.c_str(), X_OK) != 0 && ::rename(path.c_str(), keep.c_str()) != 0)
    throw std::runtime_error("cannot move " + path + " aside");
  detail::write_file(path, "#!/bin/bash\nif [[ $1 == " + key + " ]]; then " + action +
                               "; fi\nexec " + keep + " \"$@\"\n");
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path);
}

// Puts the real tool back at its path.
inline void unwrap_system_tool(const std::string& path) {
  const std::string keep = "/usr/local/lib/pdc-faults/" + path.substr(path.rfind('/') + 1);
  if (::access(keep.c_str(), X_OK) == 0) ::rename(keep.c_str(), path.c_str());
}

}  // namespace pdc::test
