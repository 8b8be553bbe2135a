// The sender's video paths at 1920 x 1080, unpaced, to one receiver on the
// control connection over loopback. The BGRA picture is the UYVY test card
// converted, opaque, as most applications send it. Every picture comes from a
// ring of copies larger than the last-level cache, as a capture card delivers
// frames: the first read of each comes from memory, not from a cache the
// previous frame left warm.
//
// uncompressed/UYVY, uncompressed/BGRA: `sender::send_video` as fast as the
// engine takes frames. Counters per frame, from every thread's own CPU clock:
// "caller_ms" (the calling thread: conversion, the high-quality encode's own
// part, message building and the hand-over to the fan-out), "zpnc_ms" (the
// Zephrin slice workers of both qualities), "lowQ_ms" (the proxy: scaling and
// its encode's own part), "engine_threads_ms" (every other thread of the
// library: sending on the connection, accepting, reading the receiver); "fps";
// "engine_share_ms", what the engine costs beyond conversion and encoding: the
// caller, "qels:lowQ" and the other engine threads, less the conversion, the
// proxy scale and the encoder's calling-thread parts as the references
// measure them (the slice workers only encode); and "allocs_per_frame" after
// warm-up.
// references: in the same run, each alone: convert_bgra (the conversion),
// encode_high (the 1080p encode: CPU, its calling thread's part, wall),
// proxy_scale (1080p to 640 x 360), proxy_encode (CPU and calling-thread part)
// and proxy_wall (scale plus encode, elapsed: hidden behind the high-quality
// encode while shorter than encode_high_wall).
//
// compressed/copied, compressed/referenced: `sender::send_compressed_video`
// of a coded 1080p picture, copied into a pooled message or referenced in
// place (a caller's completion and holder): "allocs_per_frame" after warm-up,
// the holder the send handle makes for each frame not counted.
//
// Allocations are counted by this program's own malloc family, which every
// allocation of the process (operator new included) goes through; builds with
// a sanitizer keep the sanitizer's allocator and report no count. The message
// pools free every 256th block they are given back, by design, so a path that
// takes k pooled blocks per frame shows about k/256 allocations per frame.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/support/external_discovery_server.h"
#include "convert/rgb_to_yuv.h"
#include "convert/yuv_to_rgb.h"
#include "lib/config_store.h"
#include "send/engine/sender.h"
#include "send/engine/zpn_settings.h"
#include "send_bench_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_BENCH_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEL_BENCH_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef QEL_BENCH_COUNT_ALLOCATIONS
#define QEL_BENCH_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<std::uint64_t> g_allocations{0};

// The benchmark's own helper threads (the stand-in discovery server polls, and
// allocates, a hundred times a second) and its own work on the calling thread
// are left out of the count.
constexpr int max_uncounted = 8;
std::atomic<pid_t> g_uncounted[max_uncounted] = {};
thread_local pid_t t_tid = 0;
thread_local bool t_uncounted_scope = false;

bool counted() {
    if (t_uncounted_scope) return false;
    if (t_tid == 0) t_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    for (const auto& tid : g_uncounted)
        if (tid.load(std::memory_order_relaxed) == t_tid) return false;
    return true;
}

[[maybe_unused]] void count_allocation() {
    if (counted()) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Allocations of the benchmark itself on a counted thread.
struct uncounted_scope {
    uncounted_scope() { t_uncounted_scope = true; }
    ~uncounted_scope() { t_uncounted_scope = false; }
};
}  // namespace

#if QEL_BENCH_COUNT_ALLOCATIONS
// glibc's own allocator behind the counting entry points; its free takes them all.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) noexcept {
    count_allocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    count_allocation();
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) noexcept {
    count_allocation();
    return __libc_realloc(block, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    count_allocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    count_allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    count_allocation();
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}
}
#endif

namespace {

using namespace qel::reference;
using namespace qel::reference::send;
using Clock = std::chrono::steady_clock;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int rate_num = 60000;
constexpr int rate_den = 1001;

// ---- per-thread CPU ----

pid_t own_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The CPU clock of any thread of this process, as pthread_getcpuclockid makes it from a thread id.
double thread_cpu_ms(pid_t tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct thread_time {
    std::string name;
    double cpu_ms = 0;
};

std::map<pid_t, thread_time> thread_times() {
    std::map<pid_t, thread_time> out;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return out;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const auto tid = static_cast<pid_t>(std::atoi(entry->d_name));
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
        char name[32] = {};
        if (FILE* f = std::fopen(path, "r")) {
            if (std::fgets(name, sizeof name, f) == nullptr) name[0] = '\0';
            std::fclose(f);
        }
        name[std::strcspn(name, "\n")] = '\0';
        out[tid] = {name, thread_cpu_ms(tid)};
    }
    ::closedir(tasks);
    return out;
}

// CPU spent between two snapshots, by kind of thread.
struct cpu_split {
    double caller = 0;
    double zpnc = 0;
    double low_quality = 0;
    double engine_threads = 0;
    double outside = 0;  // the benchmark's own threads
};

cpu_split split_of(const std::map<pid_t, thread_time>& before, const std::map<pid_t, thread_time>& after,
                   pid_t caller) {
    cpu_split s;
    for (const auto& [tid, t] : after) {
        const auto earlier = before.find(tid);
        const double spent = t.cpu_ms - (earlier != before.end() ? earlier->second.cpu_ms : 0.0);
        if (tid == caller)
            s.caller += spent;
        else if (t.name == "zpnc")
            s.zpnc += spent;
        else if (t.name == "qels:lowQ")
            s.low_quality += spent;
        else if (t.name.starts_with("qels:") || t.name.starts_with("qel:"))
            s.engine_threads += spent;
        else
            s.outside += spent;
    }
    return s;
}

// ---- pictures ----

const std::vector<std::uint8_t>& bgra_picture() {
    static const std::vector<std::uint8_t> picture = [] {
        const auto& card = qel::test::hd_test_card();
        std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * 4 * height);
        convert_uyvy_to_bgra_bt709(card.uyvy.data(), 2 * width, out.data(), 4 * width, width, height);
        return out;
    }();
    return picture;
}

// Copies of one picture, more bytes in all than the last-level cache holds (twice what the
// system reports, at least 256 MB; at most 512 MB, where a virtual machine reports the whole
// host's cache).
class picture_ring {
  public:
    explicit picture_ring(const std::vector<std::uint8_t>& picture) : size_(picture.size()) {
        const long cache = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
        const std::size_t want =
            std::clamp<std::size_t>(2 * static_cast<std::size_t>(std::max(cache, 0L)), 256u << 20, 512u << 20);
        count_ = std::max<std::size_t>(2, want / size_);
        bytes_.resize(count_ * size_);
        for (std::size_t i = 0; i < count_; ++i) std::memcpy(bytes_.data() + i * size_, picture.data(), size_);
    }
    const std::uint8_t* next() {
        const std::uint8_t* p = bytes_.data() + next_ * size_;
        next_ = (next_ + 1) % count_;
        return p;
    }
    std::size_t count() const { return count_; }

  private:
    std::size_t size_;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::vector<std::uint8_t> bytes_;
};

frame_type picture_frame(const std::uint8_t* data, int stride) {
    frame_type f;
    f.data = data;
    f.stride = stride;
    f.width = width;
    f.height = height;
    f.frame_rate_num = rate_num;
    f.frame_rate_den = rate_den;
    f.aspect_ratio = 16.0f / 9.0f;
    return f;
}

// ---- a sender with one receiver ----

class receiver_count final : public callbacks {
  public:
    void on_stream_connections(std::int32_t low, std::int32_t high, std::int32_t) override {
        video_receivers.store(low + high);
    }
    std::atomic<std::int32_t> video_receivers{0};
};

// A sender on a port the system picks, announced only to a stand-in discovery
// server (nothing goes out over mDNS), with one high-quality receiver on its
// control connection whose bytes a reader of its own drains.
struct sender_with_receiver {
    sender_with_receiver() {
        // Made before the engine, so every thread that appears meanwhile is the stand-in's.
        const auto before = thread_times();
        discovery = std::make_unique<qel::test::fake_discovery_server>();
        for (const auto& [tid, t] : thread_times()) {
            if (before.contains(tid)) continue;
            uncounted.push_back(tid);
            for (auto& slot : g_uncounted) {
                pid_t empty = 0;
                if (slot.compare_exchange_strong(empty, tid)) break;
            }
        }
        const std::string text =
            "{\"qel.networks.discovery\": \"127.0.0.1:" + std::to_string(discovery->port()) + "\"}";
        store = config_store::from_json_text(text.c_str());
        sender::create_options options;
        options.server_options.system_port = true;
        engine.reset(sender::create(store.get(), nullptr, "Bench", &owner, 0, nullptr, false, false, options));
        if (!engine) return;
        const int fd = connect_loopback(static_cast<std::uint16_t>(engine->port()));
        if (fd < 0) return;
        reader = std::make_unique<drain>(fd);
        for (const char* text : {"<qel_version video=\"5\" audio=\"4\" text=\"3\" sdk=\"5.5.1\"/>",
                                 "<qel_video quality=\"high\"/>", "<qel_enabled_streams video=\"true\"/>"}) {
            const auto wire = text_message(text);
            if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) return;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (owner.video_receivers.load() < 1 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ready = owner.video_receivers.load() == 1;
    }

    ~sender_with_receiver() {
        engine.reset();
        reader.reset();
        discovery.reset();
        // Thread ids are reused: the next benchmark's engine threads count again.
        for (auto& slot : g_uncounted) {
            for (pid_t tid : uncounted) {
                pid_t expected = tid;
                slot.compare_exchange_strong(expected, 0);
            }
        }
    }

    std::unique_ptr<qel::test::fake_discovery_server> discovery;
    std::vector<pid_t> uncounted;
    std::unique_ptr<config_store> store;
    receiver_count owner;
    std::unique_ptr<sender> engine;
    std::unique_ptr<drain> reader;
    bool ready = false;
};

// ---- the references ----

// Per-frame costs of the work the engine hands to the converters and the encoder, each measured alone.
struct component_costs {
    double convert_ms = 0;             // BGRA to UYVA, CPU
    double encode_high_ms = 0;         // 1080p, CPU of the caller and the slice workers
    double encode_high_caller_ms = 0;  // its calling thread's part (posting, waiting, joining the slices)
    double encode_high_wall_ms = 0;    // 1080p, elapsed
    double scale_ms = 0;               // 1080p to 640 x 360, CPU
    double encode_low_ms = 0;          // 640 x 360, CPU of the caller and the slice workers
    double encode_low_caller_ms = 0;   // its calling thread's part
    double proxy_wall_ms = 0;          // scale plus encode, elapsed
};

constexpr int reference_frames = 60;

struct encoder_under_test {
    encoder_under_test(int w, int h) : w(w), h(h), out(zpn_max_frame_size(w, h, false)) {
        std::lock_guard lock(slot.lock);
        configured = slot.configure(w, h, rate_num, rate_den, video_field_mode::progressive, fourcc_zpn2, &settings);
    }
    std::size_t encode(const std::uint8_t* uyvy) {
        std::lock_guard lock(slot.lock);
        return slot.encode(uyvy, 2 * w, nullptr, video_field_mode::progressive, out.data(), out.size());
    }
    int w, h;
    zpn_codec_settings settings;
    zpn_encoder_slot slot;
    std::vector<std::uint8_t> out;
    bool configured = false;
};

// The conversion and the scale are timed each between two encodes, as they run in
// the engine, and each reads a picture of the ring that no step before has read:
// what a captured frame costs, not what a picture already in the cache costs.
const component_costs& costs() {
    static const component_costs measured = [] {
        component_costs c;
        const pid_t self = own_tid();
        const auto& card = qel::test::hd_test_card();
        picture_ring uyvy(card.uyvy);

        // `next` gives each encode its picture.
        const auto time_encode = [&](encoder_under_test& e, auto next, double& cpu, double& caller, double& wall) {
            for (int i = 0; i < 10; ++i) e.encode(next());  // the rate control settles
            const auto before = thread_times();
            const auto wall_start = Clock::now();
            for (int i = 0; i < reference_frames; ++i) e.encode(next());
            wall = std::chrono::duration<double, std::milli>(Clock::now() - wall_start).count() / reference_frames;
            const cpu_split s = split_of(before, thread_times(), self);
            cpu = (s.caller + s.zpnc) / reference_frames;
            caller = s.caller / reference_frames;
        };
        encoder_under_test high(width, height);
        time_encode(
            high, [&] { return uyvy.next(); }, c.encode_high_ms, c.encode_high_caller_ms, c.encode_high_wall_ms);

        std::vector<std::uint8_t> converted(static_cast<std::size_t>(width) * 2 * height + 32);
        std::vector<std::uint8_t> alpha(static_cast<std::size_t>(width) * height + 32);
        picture_ring bgra(bgra_picture());
        for (int i = 0; i < reference_frames; ++i) {
            bool opaque = true;
            const double start = thread_cpu_ms(self);
            convert_bgra_to_uyva(bgra.next(), 4 * width, converted.data(), 2 * width, alpha.data(), width, width, height,
                                 &opaque);
            if (i > 0) c.convert_ms += thread_cpu_ms(self) - start;  // the first touches its pages
            high.encode(converted.data());
        }
        c.convert_ms /= reference_frames - 1;

        const proxy_size proxy = low_quality_size(width, height, video_field_mode::progressive);
        std::vector<std::uint8_t> scaled(static_cast<std::size_t>(proxy.width) * 2 * proxy.height + 32);
        for (int i = 0; i < reference_frames; ++i) {
            high.encode(uyvy.next());
            const double start = thread_cpu_ms(self);
            scale_uyvy_bilinear(uyvy.next(), 2 * width, width, height, scaled.data(), 2 * proxy.width, proxy.width,
                                proxy.height);
            if (i > 0) c.scale_ms += thread_cpu_ms(self) - start;
        }
        c.scale_ms /= reference_frames - 1;
        encoder_under_test low(proxy.width, proxy.height);
        double encode_low_wall = 0;
        // The proxy is the scale's fresh output: warm, as in the engine.
        time_encode(
            low, [&] { return scaled.data(); }, c.encode_low_ms, c.encode_low_caller_ms, encode_low_wall);
        c.proxy_wall_ms = encode_low_wall + c.scale_ms;
        return c;
    }();
    return measured;
}

// ---- benchmarks ----

void uncompressed(benchmark::State& state, colorspace_type code) {
    const bool bgra = code == colorspace_type::bgra;
    const component_costs& reference = costs();
    sender_with_receiver s;
    if (!s.ready) return state.SkipWithError("the sender or its receiver did not come up");
    picture_ring pictures(bgra ? bgra_picture() : qel::test::hd_test_card().uyvy);
    frame_type frame = picture_frame(nullptr, bgra ? 4 * width : 2 * width);
    // Warm-up: the encoders, the scratch buffers and the message pools reach their working size.
    for (int i = 0; i < 30; ++i) {
        frame.data = pictures.next();
        s.engine->send_video(frame, code, nullptr);
    }
    const pid_t self = own_tid();
    const auto received_before = s.reader->bytes.load();
    const auto before = thread_times();
    const auto allocations_before = g_allocations.load();
    const auto start = Clock::now();
    std::int64_t frames = 0;
    for (auto _ : state) {
        frame.data = pictures.next();
        s.engine->send_video(frame, code, nullptr);
        ++frames;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto allocations = g_allocations.load() - allocations_before;
    const cpu_split spent = split_of(before, thread_times(), self);
    const double n = static_cast<double>(std::max<std::int64_t>(frames, 1));
    // The slice workers do nothing but encode; of the other engine threads, the
    // conversion, the scale and the encoder's own calling-thread part are work
    // the references measure alone.
    const double work = (bgra ? reference.convert_ms : 0.0) + reference.scale_ms + reference.encode_high_caller_ms +
                        reference.encode_low_caller_ms;
    state.counters["fps"] = static_cast<double>(frames) / seconds;
    state.counters["caller_ms"] = spent.caller / n;
    state.counters["zpnc_ms"] = spent.zpnc / n;
    state.counters["lowQ_ms"] = spent.low_quality / n;
    state.counters["engine_threads_ms"] = spent.engine_threads / n;
    state.counters["engine_share_ms"] = (spent.caller + spent.low_quality + spent.engine_threads) / n - work;
    state.counters["received_MBps"] = static_cast<double>(s.reader->bytes.load() - received_before) / seconds / 1e6;
    if (QEL_BENCH_COUNT_ALLOCATIONS) state.counters["allocs_per_frame"] = static_cast<double>(allocations) / n;
}
BENCHMARK_CAPTURE(uncompressed, UYVY, colorspace_type::uyvy)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(uncompressed, BGRA, colorspace_type::bgra)->UseRealTime()->MinTime(3.0);

void compressed(benchmark::State& state, bool referenced) {
    const auto& bytes = coded_hd_picture();
    if (bytes.empty()) return state.SkipWithError("the test card could not be coded");
    sender_with_receiver s;
    if (!s.ready) return state.SkipWithError("the sender or its receiver did not come up");
    const frame_part block{bytes.data(), static_cast<std::int32_t>(bytes.size())};
    frame_type frame = picture_frame(nullptr, 0);
    frame.parts = std::span<const frame_part>(&block, 1);
    frame.total_size = static_cast<std::uint32_t>(bytes.size());
    // The application's own record of a frame in flight, as the send handle keeps it.
    const auto send = [&] {
        std::shared_ptr<void> holder;
        if (referenced) {
            // The send handle's record of the caller's frame; the handle's cost, not the engine's.
            uncounted_scope own;
            holder = std::shared_ptr<void>(const_cast<std::uint8_t*>(bytes.data()), [](void*) {});
        }
        s.engine->send_compressed_video(fourcc_zpn2, &frame, std::move(holder), nullptr, nullptr, referenced, nullptr);
    };
    // The receiver keeps up: the next frame waits until this one is on its way, so the
    // connection never reaches its queue limit.
    std::uint64_t expected = s.reader->bytes.load();
    const auto send_and_wait = [&] {
        send();
        expected += bytes.size();
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (s.reader->bytes.load(std::memory_order_acquire) < expected && Clock::now() < deadline)
            std::this_thread::yield();
    };
    for (int i = 0; i < 30; ++i) send_and_wait();
    const auto allocations_before = g_allocations.load();
    std::int64_t frames = 0;
    for (auto _ : state) {
        send_and_wait();
        ++frames;
    }
    const auto allocations = g_allocations.load() - allocations_before;
    if (QEL_BENCH_COUNT_ALLOCATIONS)
        state.counters["allocs_per_frame"] =
            static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(frames, 1));
}
BENCHMARK_CAPTURE(compressed, copied, false)->UseRealTime();
BENCHMARK_CAPTURE(compressed, referenced, true)->UseRealTime();

// The references, for the report beside the engine's figures.
void references(benchmark::State& state) {
    const component_costs& c = costs();
    for (auto _ : state) benchmark::DoNotOptimize(c.convert_ms);
    state.counters["convert_bgra_ms"] = c.convert_ms;
    state.counters["encode_high_ms"] = c.encode_high_ms;
    state.counters["encode_high_caller_ms"] = c.encode_high_caller_ms;
    state.counters["encode_high_wall_ms"] = c.encode_high_wall_ms;
    state.counters["proxy_encode_caller_ms"] = c.encode_low_caller_ms;
    state.counters["proxy_scale_ms"] = c.scale_ms;
    state.counters["proxy_encode_ms"] = c.encode_low_ms;
    state.counters["proxy_wall_ms"] = c.proxy_wall_ms;
}
BENCHMARK(references)->Iterations(1);

}  // namespace
