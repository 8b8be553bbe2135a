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
