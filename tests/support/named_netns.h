// Where the simulated machines' named network namespaces live, and how they go when their
// test process is killed.
//
// A named namespace outlives its process: it is held by its name in /run/netns until someone
// removes it. A test process gives its namespaces their own /run/netns, in a mount namespace
// that only it and the processes it starts share; when the last of them ends, however it ends,
// the names and with them the namespaces are gone. No other process sees the names, so two
// programs never clash. Where the process may not make a mount namespace, the names are in the
// shared /run/netns as before, and those of killed tests are removed at the next start.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qel::test {

// Named namespaces (the simulated machines) are made as `qel-PID-N-name` or `qelp-PID-N-name` by
// the process PID. True for such a name when that process is gone.
inline bool test_netns_orphaned(const std::string& name) {
    std::size_t at = name.rfind("qelp-", 0) == 0 ? 5 : name.rfind("qel-", 0) == 0 ? 4 : 0;
    if (at == 0) return false;
    pid_t pid = 0;
    const std::size_t digits = at;
    for (; at < name.size() && name[at] >= '0' && name[at] <= '9' && at - digits < 9; ++at)
        pid = pid * 10 + (name[at] - '0');
    if (at == digits || at >= name.size() || name[at] != '-' || pid <= 0) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the named namespaces left by test processes that were killed before they could
// remove their own (a tree before named namespaces were kept to their process, or a machine
// where they cannot be).
inline void remove_orphaned_test_netns() {
    DIR* dir = ::opendir("/run/netns");
    if (dir == nullptr) return;
    std::vector<std::string> orphans;
    while (const dirent* entry = ::readdir(dir))
        if (test_netns_orphaned(entry->d_name)) orphans.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : orphans) {
        std::fflush(nullptr);
        std::system(("ip netns del " + name + " 2>/dev/null").c_str());
    }
}

// Gives this process its own /run/netns (see the top). The calling thread enters the mount
// namespace and every thread and process it starts afterwards shares it, so it runs once as
// the program loads, before any thread starts. False when the names stay in the shared
// /run/netns.
inline bool keep_named_netns_to_this_process() {
    static const bool kept = [] {
        remove_orphaned_test_netns();
        if (::unshare(CLONE_NEWNS) != 0) return false;
        // Nothing mounted here may reach the rest of the system.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return false;
        ::mkdir("/run/netns", 0755);
        return ::mount("qel-test-netns", "/run/netns", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") == 0;
    }();
    return kept;
}

// Every program that makes named namespaces includes this header.
inline const bool named_netns_kept_here = keep_named_netns_to_this_process();

}  // namespace qel::test
