// Cores of the configuration service, on explicit paths.
#pragma once

#include <string>

namespace pdcsim {

// -2 bad argument, -3 no such file, -1 no such key; else the value's size
// with its NUL. With a buffer, copies what fits (cut, NUL-terminated).
int conf_get(const char *file, const char *section, const char *key, char *buf, int size);
// 0; -2 bad argument; -3 the file does not exist; -4 write failed; -5 refused.
int conf_set(const char *file, const char *section, const char *key, const char *value);
// 0; -1 no such key; others as conf_set.
int conf_remove(const char *file, const char *section, const char *key);
// The value of [section] key in `file`, or `def`.
std::string conf_value(const char *file, const char *section, const char *key, const char *def);
// TRUE/YES/ON/1 → 1, FALSE/NO/OFF/0 → 0 (any case), else `def`.
int parse_boolean(const std::string &value, int def);

}  // namespace pdcsim
