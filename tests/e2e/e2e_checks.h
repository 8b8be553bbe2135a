// What the end-to-end tests read from the examples' output: a line by its start, the
// exit status, the receiver's summary and status lines, the sender's metadata seconds and
// its published name, and the check that the frames a run waited for arrived whole and in
// order; the logs; and the unique source names the senders publish under.
//
// A test of a function waits for the event it checks (so many frames, a line, a log entry)
// within a wide bound, never counts what arrives in a fixed time: a crowded machine is
// slower, not wrong. Rates and latencies belong to the benchmarks.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "e2e/example_process.h"

namespace qel::test {

// The first line of the output that starts with the prefix (whole); empty when none does.
inline std::string first_line(const std::string& output, const std::string& prefix = {}) {
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = std::min(output.find('\n', at), output.size());
        if (output.compare(at, prefix.size(), prefix) == 0) return output.substr(at, end - at);
        at = end + 1;
    }
    return {};
}

// The receive example's line that says why no video came: the first of its own lines after
// the summary. Its lines during the capture say what the receiver met as it happened.
inline std::string verdict_line(const std::string& output) {
    std::size_t at = output.rfind("\nvideo ");
    at = output.compare(0, 6, "video ") == 0 && at == std::string::npos ? 0 : at;
    if (at == std::string::npos) return {};
    return first_line(output.substr(at + 1), "qel-recv: ");
}

// A process's exit status, or 128 and the signal that ended it.
inline int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// What the receiver's summary line says arrived.
struct received {
    long video = -1;
    long audio = -1;
    long metadata = -1;
    long dropped_video = -1;
    long dropped_audio = -1;
    long dropped_metadata = -1;
};

// The lines of the output that start with the prefix, without it.
inline std::vector<std::string> lines_after(const std::string& output, const std::string& prefix) {
    std::vector<std::string> found;
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = std::min(output.find('\n', at), output.size());
        if (output.compare(at, prefix.size(), prefix) == 0)
            found.push_back(output.substr(at + prefix.size(), end - at - prefix.size()));
        at = end + 1;
    }
    return found;
}

inline bool parse_summary(const std::string& output, received& out) {
    const std::vector<std::string> lines = lines_after(output, "video ");
    if (lines.empty()) return false;
    return std::sscanf(lines.back().c_str(), "%ld (%*f frames/s)\taudio %ld\tmetadata %ld\tdropped %ld/%ld/%ld",
                       &out.video, &out.audio, &out.metadata, &out.dropped_video, &out.dropped_audio,
                       &out.dropped_metadata) == 6;
}

// The sender puts one metadata line per second, numbered. The numbers the receiver
// printed must rise; unless gaps are allowed they must also follow one another (a
// lost line shows as a gap, a repeated or reordered one as a number not above the last).
inline std::string metadata_sequence(const std::string& output, bool gaps_allowed) {
    long previous = -1;
    int count = 0;
    for (const std::string& line : lines_after(output, "metadata\t<send_example frame=\"")) {
        long second = -1;
        if (std::sscanf(line.c_str(), "%*d\" seconds=\"%ld\"", &second) != 1) return "metadata line: " + line;
        if (previous >= 0 && (gaps_allowed ? second <= previous : second != previous + 1))
            return "metadata second " + std::to_string(second) + " after " + std::to_string(previous);
        previous = second;
        ++count;
    }
    return count == 0 ? "no metadata line from the sender" : "";
}

inline std::string metadata_gap(const std::string& output) { return metadata_sequence(output, false); }

// The frame numbers of the summary line: the first and the last captured, how many
// between them never arrived and how often the numbering went back.
struct numbering {
    long first = -1;
    long last = -1;
    long missing = -1;
    long restarts = -1;
};

inline bool parse_numbering(const std::string& output, numbering& out) {
    const std::vector<std::string> lines = lines_after(output, "video ");
    if (lines.empty()) return false;
    const std::size_t at = lines.back().find("\tframes first ");
    if (at == std::string::npos) return false;
    return std::sscanf(lines.back().c_str() + at, "\tframes first %ld last %ld missing %ld\trestarts %ld", &out.first,
                       &out.last, &out.missing, &out.restarts) == 4;
}

// The check of a run that proves a function (finding, connecting, receiving) rather
// than speed: at least least_video video frames, some audio and metadata, and the
// video frames each numbered, in rising order from a sender that never restarted.
// A crowded machine may run slowly and lose or drop frames on the way: no rate is
// demanded and no loss counts, only frames repeated, reordered or without a number.
inline std::string check_function(const std::string& receiver_output, long least_video) {
    received r;
    if (!parse_summary(receiver_output, r)) return "no summary line";
    if (r.video < least_video) return "only " + std::to_string(r.video) + " video frames";
    if (r.audio < 1) return "no audio frame";
    if (r.metadata < 1) return "no metadata frame";
    numbering n;
    if (!parse_numbering(receiver_output, n)) return "no frame numbers in the summary line";
    if (n.first < 0) return "the video frames carry no frame number";
    // The numbering goes back only when a frame comes again or out of order.
    if (n.restarts != 0) return "the frame numbers went back " + std::to_string(n.restarts) + " times";
    // Every frame in the run is counted once, missing or numbered: one whose number
    // could not be read shows as a frame more than the numbered ones.
    const long numbered = n.last - n.first + 1 - n.missing;
    if (numbered != r.video)
        return std::to_string(r.video - numbered) + " video frames without a readable frame number";
    return metadata_sequence(receiver_output, true);
}

// A run that proves a function waits for the frames it judges rather than for a time: the
// receiver ends its capture once that many video frames came (--frames), and -t only bounds a
// run that never gets there. A crowded machine takes longer to get there, never fewer frames.
inline std::vector<std::string> capture_frames(long frames, int bound_seconds = 60) {
    return {"--frames", std::to_string(frames), "-t", std::to_string(bound_seconds)};
}

// The check of a run captured with capture_frames: exactly that many video frames (more would
// be a capture that did not end at them; fewer, one that ran into its bound), each numbered,
// in rising order from a sender that never restarted, with audio and metadata beside them.
// Where the transport loses nothing, nothing_lost also demands that the receiver dropped no
// audio or metadata and that no metadata second is missing; video the decoder could not take
// in time may always be dropped, as a busy machine falls behind now and then.
inline std::string check_frames(const std::string& receiver_output, long frames, bool nothing_lost) {
    received r;
    if (!parse_summary(receiver_output, r)) return "no summary line";
    if (r.video != frames)
        return std::to_string(r.video) + " video frames where the capture was to end at " + std::to_string(frames);
    const std::string function = check_function(receiver_output, frames);
    if (!function.empty() || !nothing_lost) return function;
    if (r.dropped_audio != 0 || r.dropped_metadata != 0) return "audio or metadata frames dropped";
    return metadata_gap(receiver_output);
}

// How many lines of the output start with `prefix` from `from` on (a line begun before it is
// not counted).
inline std::size_t count_lines(const std::string& output, const std::string& prefix, std::size_t from = 0) {
    if (from > 0 && output[from - 1] != '\n') {
        from = output.find('\n', from);
        if (from == std::string::npos) return 0;
        ++from;
    }
    return lines_after(output.substr(from), prefix).size();
}

// Reads until `count` lines from `from` on start with `prefix`; true when they came in time.
inline bool wait_for_lines(example_process& process, const std::string& prefix, std::size_t count,
                           std::size_t from, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count_lines(process.output(), prefix, from) < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !process.wait_for("\n", left, process.output().size())) return false;
    }
    return true;
}

// A number after `key` in the summary line; -1 when the line has none.
inline double summary_number(const std::string& output, const std::string& key) {
    const std::string summary = first_line(output, "video ");
    const std::size_t at = summary.find("\t" + key + " ");
    return at == std::string::npos ? -1.0 : std::strtod(summary.c_str() + at + key.size() + 2, nullptr);
}

// Where a status line (--status) begins at `at`: on a terminal after a carriage return, else
// at the start of a line of its own.
inline bool status_line_at(const std::string& output, std::size_t at) {
    return output.compare(at, 7, "frames ") == 0 && (at == 0 || output[at - 1] == '\r' || output[at - 1] == '\n');
}

// The video frames the receiver's last status line (--status) counted; -1 before the first.
inline long status_frames(const std::string& output) {
    for (std::size_t at = output.rfind("frames "); at != std::string::npos;
         at = at == 0 ? std::string::npos : output.rfind("frames ", at - 1)) {
        // Counted only once the number is whole: the rate follows it.
        if (status_line_at(output, at) && output.find(" fps ", at) != std::string::npos)
            return std::strtol(output.c_str() + at + 7, nullptr, 10);
    }
    return -1;
}

// Reads until a status line counts at least `frames` video frames; true when one did in time.
inline bool wait_for_status_frames(example_process& receiver, long frames, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (status_frames(receiver.output()) < frames) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !receiver.wait_for(" fps ", left, receiver.output().size())) return false;
    }
    return true;
}

// Everything the log files in the directory hold, one after another.
inline std::string read_logs(const std::string& directory) {
    std::string logs;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
        std::ifstream in(entry.path());
        logs.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return logs;
}

// Waits until the logs in the directory hold the texts, in this order; true when they came in
// time. A process writes its log out every few seconds: the file is looked at again and again.
inline bool wait_logged(const std::string& directory, const std::vector<std::string>& texts,
                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string logs = read_logs(directory);
        std::size_t at = 0;
        for (const std::string& text : texts)
            at = at == std::string::npos ? at : logs.find(text, at);
        if (at != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Source names are unique on the host across processes (not namespaces): tests running
// in parallel each publish under names of their own.
inline std::string unique_source_name() {
    static int counter = 0;
    return "E2E" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The name the sender published: the rest of its first output line.
inline std::string published_name(const std::string& sender_output) {
    const auto start = sender_output.find("source\t");
    if (start == std::string::npos) return {};
    const auto end = sender_output.find('\n', start);
    return sender_output.substr(start + 7, end == std::string::npos ? std::string::npos : end - start - 7);
}

// Waits for the sender's first line and returns the name it published; empty when the line
// did not come in full in time.
inline std::string wait_for_published_name(example_process& sender) {
    using namespace std::chrono_literals;
    if (!sender.wait_for("source\t", 30s)) return {};
    // Let the line be read in full before taking the name.
    if (!sender.wait_for(")\n", 5s)) return {};
    return published_name(sender.output());
}

}  // namespace qel::test
