// One Avahi client with the event thread that runs it: what an mDNS advertiser and a
// finder's browsing share, so that neither ever holds its caller on the Avahi daemon.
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
// A client made while the daemon is stopped gets no answer in D-Bus's time and is then
// left waiting for the daemon to come, which it never does (it is there, stopped): it is
// made again. A call that has waited on the daemon for daemon_patience is said once in
// the process's log, and again only after the daemon answered a call in time.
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

namespace qel::reference::mdns {

class daemon_silence_watch;

// How long a call may wait on the daemon before the log says that it does not answer.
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

    // Starts the event thread, which makes the client; callback gets every state the
    // client reaches, with user_data. False when no poll or thread can be made: nothing
    // is announced or listed then.
    bool start(AvahiClientCallback callback, void* user_data);
    // Stops the event thread, whatever the daemon does, without a call to the daemon.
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
    void connect();
    void began_call();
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
    std::shared_ptr<daemon_silence_watch> silence_;
};

}  // namespace qel::reference::mdns
