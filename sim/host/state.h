// The stand-in host's own state: where it keeps its journal and fault
// switches, whether it runs inside the simulated appliance, and the wrapper
// every host entry point goes through (journal + faults).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace pdcsim {

// The sandbox mounts a private tmpfs at /run/pdcsim and leaves the marker
// file /run/pdcsim/sandbox there; outside it neither is found.
bool in_sandbox();
// PDCSIM_STATE_DIR when set to a directory, else /run/pdcsim inside the
// sandbox, else empty: journal, faults and events then stay in memory.
std::string state_dir();
// Benchmarks: no journal and no fault switches in this process, and the
// string functions skip the call bookkeeping altogether.
bool passthrough();
void set_passthrough(bool on);
// Safety net: outside the sandbox nothing writes below the machine's system
// directories or the appliance's fixed /tmp names.
bool write_allowed(const char *path);

std::string escape_field(std::string_view s);
std::string unescape_field(std::string_view s);

std::string arg_text(const char *s);
std::string arg_int(long long v);
std::string arg_kind(char c);

// One host call. Outermost calls only (the host calling itself is not a new
// call): looked up in the fault switches at construction, journaled by done().
class Call {
public:
    Call(const char *func, std::initializer_list<std::string> args, const char *phase = nullptr);
    ~Call();
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    bool faulted() const { return faulted_; }
    int fault_result() const { return fault_result_; }
    int done(int result);

private:
    const char *func_;
    std::vector<std::string> args_;
    bool outer_;
    bool faulted_ = false;
    bool journaled_ = false;
    int fault_result_ = 0;
};

// Fault switches and one-shot list shrinks (see pdcsim.h).
int fault_add(const char *func, const char *arg, int result, int skip, int times);
void fault_clear_all();
int shrink_add(const char *share, char kind, int by);
// Consumes a pending shrink for (share, kind): returns its amount or 0.
int shrink_take(const char *share, char kind);

void journal_append(const std::string &line);
std::string journal_read();
void journal_clear();
void journal_enable(bool on);

void event_append(int kind, std::string_view message);
std::string events_read();
void events_clear();

// Runs a system tool without a shell: argv[0] is its path; standard streams
// on /dev/null. Returns the exit status, 128+signal, or -1 when it could not
// be started.
int run_tool(const std::vector<std::string> &argv);

}  // namespace pdcsim
