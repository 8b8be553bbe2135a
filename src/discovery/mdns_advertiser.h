// Announces one local sender over mDNS through the Avahi daemon.
//
// Threading: each advertiser owns an Avahi session (avahi_session.h) whose one event
// thread makes the client and runs every callback; nothing the daemon does holds the
// constructor or the destructor. The destructor waits for nothing but a loopback copy
// still under way (see clear_loopback), for half a second at most, then ends the session,
// which frees the client without a call: the daemon withdraws the service when it sees
// the client gone, at once, or once it runs again when it was stopped.
//
// Failure is never reported to the caller. Without a D-Bus system bus no client is
// created and nothing is announced (no retry); while the daemon is away the client
// waits and registers once it comes; a lost daemon connection re-creates the client; a
// daemon that does not answer a call in D-Bus's time has the call made again a second
// later, so that the service is announced once the daemon answers.
// A TXT entry longer than 255 bytes (a groups text of more than 248 characters) or a
// name longer than 63 bytes makes the daemon refuse the service, and a name another
// service already holds meets a collision: the sender then stays unannounced over mDNS
// (no new name, no retry until the client registers again), and a warning in the log
// names it and says why. When the collision comes after the service was announced, the
// advertiser publishes its records on loopback alone, unprobed, for a moment and
// withdraws them, so that the daemon says the goodbye its withdrawal left out (see
// clear_loopback).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct mdns_advertiser_state;

// The TXT entries of an announcement, in order: "groups=<text>" ("public" when the
// text is empty), "discovery=<port>" unless the port is 0, the bare key "routing" when
// routing, then the extra pairs in byte order of their keys as "key=value", or the bare
// key when the value is empty; pairs with an empty key are left out. Readers look
// entries up by key; "routing" and "routing_server" are flags whatever their value.
std::vector<std::string> mdns_advertiser_txt(const std::string& groups, int discovery_port, bool routing,
                                             const std::map<std::string, std::string>* extra_pairs);

namespace qel::reference::mdns {

class advertiser {
  public:
    // Returns at once; the client is made and the service registered on the event
    // thread. Only the low 16 bits of port are published. discovery_port is 0 when the
    // process has no discovery server.
    advertiser(const std::string& name, const std::string& service_type, int port, int discovery_port,
               const std::string& groups, bool routing, const std::map<std::string, std::string>* extra_pairs);
    // Withdraws the service. A loopback copy still under way is withdrawn first: the
    // destructor waits up to half a second for that.
    ~advertiser();
    advertiser(const advertiser&) = delete;
    advertiser& operator=(const advertiser&) = delete;

    const std::string& name() const;

  private:
    std::unique_ptr<mdns_advertiser_state> state_;
};

}  // namespace qel::reference::mdns
