/*
 * Answers questions about the running process and its machine from the environment, the system and
 * the user database. The functions share no state, and each has a fallback in place of an error:
 * "/tmp/", an empty host name, the process id or no value. Lock file paths start with the
 * directory found here, and default claim names with the executable's.
 */
#include "lib/system.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

std::string temp_directory() {
    // secure_getenv: a set-user-id program must not put its files where the caller says.
    const char* dir = secure_getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') return "/tmp/";
    std::string path(dir);
    if (path.back() != '/') path += '/';
    return path;
}

std::string host_name_upper() {
    char buffer[64] = {};
    if (gethostname(buffer, sizeof buffer) != 0) buffer[0] = '\0';
    buffer[sizeof buffer - 1] = '\0';  // a truncated name is not terminated by gethostname
    std::string name(buffer);
    // toupper is undefined for negative values, which a plain char above 127 may be, hence the
    // cast.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string executable_name() {
    static const char* const links[] = {"/proc/self/exe", "/proc/curproc/file", "/proc/curproc/exe"};
    char buffer[4096];
    for (const char* link : links) {
        ssize_t length = readlink(link, buffer, sizeof buffer - 1);
        if (length < 0) continue;
        // readlink writes no terminator, so the returned length alone bounds the path.
        std::string path(buffer, static_cast<size_t>(length));
        size_t slash = path.rfind('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        size_t dot = base.rfind('.');
        // Only the last extension goes: "send.v2.bin" gives "send.v2". A name whose only dot comes
        // first gives an empty result.
        if (dot != std::string::npos) base.resize(dot);
        return base;
    }
    return std::to_string(static_cast<int>(getpid()));
}

std::optional<std::string> user_home_directory(uid_t uid) {
    // getpwuid_r: the host application's other threads may use the user database too.
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 4096;
    // Doubles the buffer only on ERANGE; from 4096 bytes the eighth and last try has 524288.
    for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) continue;
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
        // Copied because pw_dir points into the buffer, which dies with this iteration.
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}
