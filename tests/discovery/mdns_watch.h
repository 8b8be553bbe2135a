// Advertisers and browse states running in child processes of a test, one per
// simulated machine (tests/support/avahi_netns.h), watched through pipes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "discovery/mdns_advertiser.h"
#include "discovery/mdns_browse.h"
#include "lib/owned_mutex.h"
#include "support/avahi_netns.h"

namespace qel::test {

// One listed source as the watch reports it: "name|address|groups|routing|routing_server|interfaces;".
// A resolved source that is filtered out is reported as "!name;".
inline std::string watch_entry(const std::string& name, const std::string& address, const std::string& groups,
                               bool routing, bool routing_server, int interfaces) {
    return name + "|" + address + "|" + groups + "|" + (routing ? "1" : "0") + "|" + (routing_server ? "1" : "0") +
           "|" + std::to_string(interfaces) + ";";
}

struct watch_settings {
    std::vector<std::string> groups;
    bool group_filter = false;
    bool show_local = true;
    bool show_remote = true;
};

// A child on a machine that runs until the test tells it to end, through a pipe whose
// other children inherit the write end too (so the child waits for a byte, not for EOF).
class commanded_child {
  public:
    commanded_child() {
        if (::pipe(command_) != 0) command_[0] = command_[1] = -1;
    }
    ~commanded_child() {
        end();
        for (int fd : command_)
            if (fd >= 0) ::close(fd);
    }
    commanded_child(const commanded_child&) = delete;
    commanded_child& operator=(const commanded_child&) = delete;

    pid_t pid() const { return pid_; }

    // Tells the child to end and reaps it; true when it ended cleanly.
    bool end() {
        if (pid_ <= 0) return ended_cleanly_;
        const char quit = 'q';
        if (::write(command_[1], &quit, 1) != 1) {}
        ended_cleanly_ = reap_child(pid_, std::chrono::seconds(20));
        pid_ = -1;
        return ended_cleanly_;
    }

  protected:
    int command_[2] = {-1, -1};
    pid_t pid_ = -1;

  private:
    bool ended_cleanly_ = false;
};

// A browse state in a child on the machine. The child writes its listing as one line
// on every change signal and every 100 ms; the test waits for a condition on the
// latest line.
class browser_watch : public commanded_child {
  public:
    browser_watch(avahi_machine& machine, const watch_settings& settings) {
        if (::pipe(report_) != 0 || command_[0] < 0) return;
        pid_ = machine.spawn([&] { return run_child(settings); });
        ::close(report_[1]);
        report_[1] = -1;
    }

    ~browser_watch() {
        end();
        for (int fd : report_)
            if (fd >= 0) ::close(fd);
    }

    // Seconds until the latest listing satisfied the condition, or a negative value when
    // it did not within the time-out.
    double wait_for(const std::function<bool(const std::string&)>& condition, std::chrono::seconds timeout) {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + timeout;
        for (;;) {
            if (condition(latest_))
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return -1;
            pollfd p{report_[0], POLLIN, 0};
            const int ms =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
            if (::poll(&p, 1, std::min(ms, 200)) > 0) read_lines();
        }
    }

    double wait_listed(const std::string& entry, std::chrono::seconds timeout) {
        return wait_for([&](const std::string& line) { return line.find(entry) != std::string::npos; }, timeout);
    }
    double wait_gone(const std::string& name, std::chrono::seconds timeout) {
        return wait_for([&](const std::string& line) { return line.find(name + "|") == std::string::npos; }, timeout);
    }
    const std::string& latest() const { return latest_; }

  private:
    struct owner : mdns_browse_owner {
        qel::lib::owned_mutex mutex;
        mdns_browse_state* state = nullptr;
        int fd = -1;
        qel::lib::owned_mutex& record_mutex() override { return mutex; }
        void changed() override { report(); }
        void report() {
            std::string line;
            {
                std::lock_guard lock(mutex);
                std::vector<source_record> sources;
                mdns_finder_get_sources(*state, sources);
                for (const source_record& s : sources) {
                    std::string groups;
                    for (const std::string& g : s.groups) groups += (groups.empty() ? "" : ",") + g;
                    int interfaces = 0;
                    for (const auto& record : state->records)
                        if (record->source.full_name == s.full_name)
                            interfaces = static_cast<int>(record->interfaces.size());
                    line += watch_entry(s.name, s.url_address, groups, s.routing, s.routing_server, interfaces);
                }
                // Resolved but not listed (filtered out): "!name;".
                for (const auto& record : state->records) {
                    if (record->source.address.empty()) continue;
                    bool is_listed = false;
                    for (const source_record& s : sources)
                        is_listed = is_listed || s.full_name == record->source.full_name;
                    if (!is_listed) line += "!" + record->source.name + ";";
                }
            }
            line += "\n";
            if (::write(fd, line.data(), line.size()) < 0) {}
        }
    };

    int run_child(const watch_settings& settings) {
        ::close(report_[0]);
        owner o;
        o.fd = report_[1];
        int result = 0;
        {
            mdns_browse_state state(o, "_qel._tcp", settings.groups, settings.group_filter, settings.show_local,
                                    settings.show_remote);
            o.state = &state;
            if (!state.start()) {
                std::fprintf(stderr, "browse state: no event thread\n");
                result = 2;
            }
            for (;;) {
                pollfd p{command_[0], POLLIN, 0};
                if (::poll(&p, 1, 100) != 0) break;
                o.report();
            }
            state.request_stop();
        }
        return result;
    }

    int report_[2] = {-1, -1};
    std::string buffer_;
    std::string latest_;

    void read_lines() {
        char chunk[4096];
        const ssize_t n = ::read(report_[0], chunk, sizeof chunk);
        if (n <= 0) return;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
            latest_ = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
        }
    }
};

// An advertiser in a child on the machine, withdrawn by withdraw() or at the end.
class advertiser_process : public commanded_child {
  public:
    advertiser_process(avahi_machine& machine, const std::string& name, int port, int discovery_port,
                       const std::string& groups, bool routing) {
        if (command_[0] < 0) return;
        pid_ = machine.spawn([&] {
            qel::reference::mdns::advertiser advertiser(name, "_qel._tcp", port, discovery_port, groups, routing,
                                                        nullptr);
            char c = 0;
            while (::read(command_[0], &c, 1) < 0) {}
            return 0;
        });
    }
    // Destroys the advertiser; true when its process ended cleanly.
    bool withdraw() { return end(); }
};

}  // namespace qel::test
