// One Avahi client with the event thread that runs it: what an mDNS advertiser and a
// finder's browsing share, so that neither ever holds its caller on the Avahi daemon or on
// the D-Bus system bus under it.
//
// Every call the Avahi client library makes to the daemon is a D-Bus call that waits for
// the answer, up to D-Bus's 25 s; a daemon that is stopped, or too busy, answers none.
// Such calls run on the session's event thread alone: the client is made there (start()
// returns at once), and every callback runs there. Ending never waits for the daemon:
// end() shuts the session's bus sockets down, so that a call under way fails at once and
// the thread can be joined, and the client is then freed without a call (the library
// closes its bus before it frees what it made). The daemon withdraws what the client
// published as soon as it sees the client gone; a stopped daemon does so once it runs
// again.
//
// The bus is asked before every connect, on a socket of the session's own (bus_probe.h)
// that end() shuts down too: the client library's connect waits for the bus's handshake
// with no limit at all, on a socket of libdbus's own that no watch names yet, holding
// libdbus's process-wide locks, which every libdbus connection of the process needs when it
// connects or closes. So a session waits on a bus that does not answer without the client
// library, and connects once the bus answered. A bus that stops in the moment between that
// answer and the connect is met thus: while a connect runs (one at a time in the process),
// the sockets that were open before it are known, and a session that ends (after a quarter
// of a second, unless it is its own connect), or the silence watch once the bus does not
// answer it, shuts down the one to the bus that came since and that no watch names, so that
// the connect fails at once; a connect so cut is made again a second later when its session
// still runs. No connect begins while a session ends, from end() until its client is freed.
//
// A client made while the daemon is stopped gets no answer in D-Bus's time and is then
// left waiting for the daemon to come, which it never does (it is there, stopped): it is
// made again, and so is a client whose connect got no answer from a bus that stopped in its
// middle. A call that has waited on the daemon or the bus for daemon_patience is said once
// in the process's log, naming the bus when it does not answer a question of its own, and
// again only after a call was answered in time.
//
// Threading: start() and end() on the owner's thread, once each; everything else on the
// event thread (the callbacks, and the timeouts made through api()), except ending(). The
// owner's callbacks run with the poll's lock held; no other thread takes that lock while
// the event thread runs, except end() once every call to the daemon fails at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/watch.h>

#include "discovery/bus_probe.h"

namespace qel::reference::mdns {

class daemon_silence_watch;

// How long a call may wait on the daemon, or the bus, before the log says that it does not answer.
inline constexpr std::chrono::seconds daemon_patience{3};
// What got no answer from the daemon is asked for again after this pause.
inline constexpr std::chrono::seconds no_answer_pause{1};

class avahi_session {
  public:
    avahi_session() = default;
    // end(), then frees the client and the poll.
    ~avahi_session();
    avahi_session(const avahi_session&) = delete;
    avahi_session& operator=(const avahi_session&) = delete;

    // Starts the event thread, which asks the bus and makes the client; callback gets every
    // state the client reaches, with user_data. False when no poll or thread can be made:
    // nothing is announced or listed then.
    bool start(AvahiClientCallback callback, void* user_data);
    // Stops the event thread, whatever the daemon or the bus does, without a call to either.
    // No session of the process begins a connect from here until this one is destroyed
    // (freeing the client needs libdbus's locks, which a connect holds): end a session just
    // before it goes.
    // The client stays, unused, until the session ends; what was made through it
    // (groups, browsers, resolvers) goes with it, and its owner frees none of it.
    void end();
    bool ending() const { return ending_.load(); }

    // Event thread. The client; null before one is made, or when none could be.
    AvahiClient* client() const { return client_; }
    // Event thread: the daemon went away. The client is freed, and a new one made, after
    // the callback that said so; its owner forgets what was made through it first.
    void reconnect();
    // Event thread: nothing more is announced or listed.
    void quit();
    // The poll through which the client runs.
    const AvahiPoll* api() const { return &api_.poll; }
    // Event thread, or before start(): callback runs on the event thread after the delay,
    // through `timeout`, made on first use and moved on every later one.
    void after(AvahiTimeout*& timeout, std::chrono::milliseconds delay, AvahiTimeoutCallback callback, void* user_data);

    // Held by the event thread while it runs an owner's callback, which may call the
    // daemon and wait for it: the silence of the daemon is counted from its start.
    class call {
      public:
        explicit call(avahi_session& session);
        ~call();
        call(const call&) = delete;
        call& operator=(const call&) = delete;

      private:
        avahi_session& session_;
    };

    // Whether a call that failed (error, or the client's error when 0) got no answer in
    // D-Bus's time from a daemon the client still runs with: worth trying again later,
    // where anything else the daemon refused stays refused.
    static bool no_answer(AvahiClient* client, int error = 0);

  private:
    // The poll handed to the client library: the threaded poll's functions, except that
    // the watches it makes are noted, so that end() finds the bus sockets.
    struct wrapped_poll {
        AvahiPoll poll;
        avahi_session* session;
    };
    static AvahiWatch* watch_new(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                                 void* user_data);
    static void watch_free(AvahiWatch* watch);
    static void client_changed(AvahiClient* client, AvahiClientState state, void* user_data);
    static void connect_due(AvahiTimeout* timeout, void* user_data);
    static void bus_answered(AvahiWatch* watch, int fd, AvahiWatchEvent event, void* user_data);
    // Asks the bus, then connects once it answered.
    void connect();
    void make_client();
    void end_question();
    void began_call(bool on_bus);
    void ended_call();

    AvahiThreadedPoll* poll_ = nullptr;
    const AvahiPoll* threaded_api_ = nullptr;
    wrapped_poll api_{};
    AvahiClient* client_ = nullptr;
    AvahiClientCallback callback_ = nullptr;
    void* user_data_ = nullptr;
    AvahiTimeout* connect_timeout_ = nullptr;
    bool running_ = false;
    std::atomic<bool> ending_{false};
    int call_depth_ = 0;
    // The question to the bus before a connect, and its watch while it is asked.
    bus_probe question_;
    AvahiWatch* question_watch_ = nullptr;
    bool waiting_on_bus_ = false;
    std::shared_ptr<daemon_silence_watch> silence_;
};

}  // namespace qel::reference::mdns
