// A server's owner that records what it is told, and receivers and messages
// for the server tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "network/info_header.h"
#include "network/receive_sink.h"
#include "send/engine/zpn_settings.h"
#include "send/server/server.h"
#include "send_fakes.h"
#include "support/test_receiver.h"
#include "wire_sink.h"

namespace qel::reference::send::server_fixtures {

using test::eventually;
using test::wire_sink;

// Records what a server reports to its owner, and supplies the receivers and messages that server
// tests drive it with. A test fills in the transport settings, makes a server from them, connects
// receivers over loopback TCP and reads either the recorded calls or the messages that arrive.
// Callbacks append to the records under one mutex, while two counters are atomics that can be read
// without it. The owner must outlive the server, which is given its address.
class recording_owner final : public callbacks {
  public:
    void on_tally(bool program, bool preview) override {
        std::lock_guard lock(mutex);
        tallies.emplace_back(program, preview);
    }
    void on_connection_count(std::int32_t count) override { connections = count; }
    void on_stream_connections(std::int32_t low, std::int32_t high, std::int32_t audio) override {
        std::lock_guard lock(mutex);
        // Overwritten by each report, so only the latest three counts remain, whereas tallies,
        // keyframes, metadata and versions keep their history.
        streams = {low, high, audio};
    }
    void on_keyframe_request(keyframe_streams which) override {
        // Stored before the lock is taken, so a test that sees this value may still find the
        // request absent from keyframes for a moment.
        keyframe = static_cast<std::int32_t>(which);
        std::lock_guard lock(mutex);
        keyframes.push_back(static_cast<std::int32_t>(which));
    }
    void on_metadata(const std::uint8_t*, const char* text) override {
        std::lock_guard lock(mutex);
        // Builds a string of its own, so the record stays valid after the caller's text is gone;
        // text must not be null.
        metadata.push_back(text);
    }
    void on_receiver_versions(std::int32_t video, std::int32_t audio, std::int32_t metadata_version) override {
        std::lock_guard lock(mutex);
        versions.emplace_back(video, audio, metadata_version);
    }
    // What a server made for this owner is given.
    server::settings settings() const {
        // Takes the values as they stand at the call, so changing the owner's fields later does
        // not alter settings already handed out.
        server::settings s;
        s.transports = transports;
        s.multicast_groups = groups;
        s.multicast_ttls = ttls;
        return s;
    }

    // The argument is only a reference, so the actual copying happens under the lock. Calling this
    // with the mutex already held would deadlock, and the atomics are read directly because they
    // cannot be copied.
    template <class T>
    T copy(const T& field) {
        std::lock_guard lock(mutex);
        return field;
    }

    // Set before the server is made.
    send_transports transports;
    std::array<multicast_stream_info, 3> groups;  // low video, high video, audio
    std::array<std::int32_t, 3> ttls{1, 1, 1};

    std::mutex mutex;
    // -1 means that no count has been reported yet, which keeps it apart from a reported 0.
    std::atomic<std::int32_t> connections{-1};
    std::atomic<std::int32_t> keyframe{-1};
    std::vector<std::pair<bool, bool>> tallies;
    std::vector<std::int32_t> keyframes;
    std::array<std::int32_t, 3> streams{};
    std::vector<std::string> metadata;
    std::vector<std::tuple<int, int, int>> versions;
};

// A receiver connected to the server over loopback.
inline std::unique_ptr<test::raw_receiver> connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // A failed connect still leaves an open descriptor to close; a failed socket call leaves
        // none.
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::make_unique<test::raw_receiver>(fd);
}

inline std::string next_text(test::raw_receiver& r, std::uint16_t* version = nullptr) {
    auto m = r.read_message();
    if (!m) return "<nothing>";
    // Keeps the low 15 bits, so 0x8005 reads as 5. With no message, the caller's variable is left
    // unchanged.
    if (version != nullptr) *version = m->header.version & 0x7fff;
    return test::text_of(*m->message);
}

inline std::unique_ptr<server> make_server(recording_owner& owner, const char* name = "HOST (Cam)") {
    return std::make_unique<server>(nullptr, &owner, owner.settings(), true, name, server::options{true, nullptr});
}

inline message_ref video_message(std::int32_t quality, char fill) {
    video_info info;
    info.fourcc = make_fourcc('Z', 'P', 'N', '2');
    info.width = 64;
    info.height = 32;
    info.quality = quality;
    message_ref m = message_ref::adopt(buffer_item::make(message_video, 5, video_info_size(0), 16, 0, true));
    // On failure the result is null or a message without payload, so callers get no separate
    // error.
    if (!m || !write_video_info(m->info_data(), m->info_size(), 5, info)) return m;
    std::vector<std::uint8_t> payload(16, static_cast<std::uint8_t>(fill));
    m->append_payload(payload.data(), 16);
    return m;
}

// The next video message's payload fill and quality field, skipping texts.
inline std::pair<char, std::int32_t> next_video(test::raw_receiver& r) {
    // Skipped messages count towards the 20, which bounds the loop when texts keep coming. '?'
    // marks video whose info cannot be read, '-' that no video was found.
    for (int i = 0; i < 20; ++i) {
        auto m = r.read_message();
        if (!m) break;
        if (m->header.type != message_video) continue;
        video_info info;
        if (!read_video_info(m->message->info_data(), m->message->info_size(), 5, 0, info)) return {'?', -1};
        return {static_cast<char>(m->message->payload_data(0)[0]), info.quality};
    }
    return {'-', -1};
}

// A receiver at the given quality and video version that sent `enabled`
// (its qel_enabled_streams); null unless the owner saw `marker` after it.
inline std::unique_ptr<test::raw_receiver> receiver_with(server& s, recording_owner& owner, const char* quality,
                                                         const std::string& marker, int video_version,
                                                         const std::string& enabled) {
    auto r = connect_to(s.port());
    if (!r) return r;
    r->send_text("<qel_version video=\"" + std::to_string(video_version) + "\" audio=\"4\" text=\"3\"/>");
    r->send_text(std::string("<qel_video quality=\"") + quality + "\"/>");
    r->send_text(enabled);
    // Sent last on the same TCP stream, so the marker follows the settings. It must be new to this
    // owner: metadata is never cleared, and an old equal entry would end the wait at once.
    r->send_text(marker);
    if (!eventually([&] {
            auto seen = owner.copy(owner.metadata);
            return std::find(seen.begin(), seen.end(), marker) != seen.end();
        }))
        return nullptr;
    return r;
}

// A receiver taking video on its control connection.
inline std::unique_ptr<test::raw_receiver> video_receiver(server& s, recording_owner& owner, const char* quality,
                                                          const std::string& marker, int video_version = 5) {
    return receiver_with(s, owner, quality, marker, video_version, "<qel_enabled_streams video=\"true\"/>");
}

inline message_ref audio_message(char fill) {
    audio_info info;
    info.fourcc = make_fourcc('F', 'L', 'T', 'p');
    info.samples = 4;
    info.channels = 1;
    info.sample_rate = 48000;
    // The 16 payload bytes are 4 samples of 1 channel at 4 bytes each.
    message_ref m = message_ref::adopt(buffer_item::make(message_audio, 0, audio_info_size(0), 16, 0, true));
    // The info is written for the version the made message carries, not for the 0 passed to make.
    if (!m || !write_audio_info(m->info_data(), m->info_size(), m->header().version, info)) return m;
    std::vector<std::uint8_t> payload(16, static_cast<std::uint8_t>(fill));
    m->append_payload(payload.data(), 16);
    return m;
}

}  // namespace qel::reference::send::server_fixtures
