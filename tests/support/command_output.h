// The output of a shell command, for tests that inspect the built library with binutils.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qel::test {

// The lines the command prints, without their line ends; empty when it cannot be started.
inline std::vector<std::string> lines_of(const std::string& command) {
    std::vector<std::string> lines;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return lines;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        lines.push_back(std::move(s));
    }
    return lines;
}

}  // namespace qel::test
