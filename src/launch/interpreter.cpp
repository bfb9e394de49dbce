// The interpreter pattern: compiled once when the library is loaded, freed
// when it is unloaded, and only read in between.
#include <regex.h>

#include "launch/launcher.h"

namespace pdc {
namespace {

// "\b" is the GNU word-boundary operator, accepted in extended syntax.
constexpr char kInterpreterPattern[] =
    "(\\b|/)(ash|bash|csh|jsh|ksh|ksh93|pfcsh|pfksh|pfsh|pfsh|rbash|rksh93|sh|tcsh|zsh|"
    "busybox|php|python.*)$";
static_assert(sizeof kInterpreterPattern - 1 == 103);

regex_t g_pattern;
bool g_compiled = false;

}  // namespace

void compile_interpreter_pattern() noexcept {
    if (g_compiled) return;
    g_compiled = regcomp(&g_pattern, kInterpreterPattern, REG_EXTENDED) == 0;
}

void free_interpreter_pattern() noexcept {
    if (!g_compiled) return;
    g_compiled = false;
    regfree(&g_pattern);
}

bool interpreter_pattern_allows(const char *name) noexcept {
    if (!g_compiled || name == nullptr) return false;
    return regexec(&g_pattern, name, 0, nullptr, 0) == REG_NOMATCH;
}

namespace {
[[gnu::constructor]] void load_hook() { compile_interpreter_pattern(); }
[[gnu::destructor]] void unload_hook() { free_interpreter_pattern(); }
}  // namespace

}  // namespace pdc
