// Process and system services shared across the library: temporary directory,
// host and executable names, user home directories and rounded 64-bit scaling.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// The directory for log and lock files, always ending with "/": "TMPDIR" when
// set and not empty, else "/tmp/".
std::string temp_directory();

// The host name (at most 63 bytes), upper-cased byte by byte.
std::string host_name_upper();

// Base name of the running program without its extension; the decimal process
// id when the program path cannot be read.
std::string executable_name();

// Home directory of a user id from the user database; nothing when the user is
// unknown or the entry has no home directory.
std::optional<std::string> user_home_directory(uid_t uid);

// a * b / c rounded: (a * b + c / 2) / c with division toward zero, so halves
// round up for non-negative values. Large counts are split so the product does
// not overflow. A divisor of 0 gives 0.
int64_t muldiv_round(int64_t a, int32_t b, int32_t c);
uint64_t muldiv_round(uint64_t a, uint32_t b, uint32_t c);
