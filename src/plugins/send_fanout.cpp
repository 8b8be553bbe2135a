/*
 * Gives the creator of a sender one instance that passes each send to the plug-ins that accepted
 * the settings, and merges what they report back. Data goes down from parent to children, where
 * unwanted frames and metadata stop; tally and stream requests come up as changes that the parent
 * sums. A shared counter turns the children's completions into a single one for the caller, so
 * each child must complete every send once, forwarded or not.
 */
#include "plugins/send_fanout.h"

#include <cstring>
#include <new>

#include "lib/recycle_pool.h"

namespace Processing::QEL::plugins {

namespace {

// Counters of every fan-out come from here, so a warm fan-out does not touch the heap.
recycle_pool& completion_pool() {
    static recycle_pool pool;
    return pool;
}

// Reads four bytes at offset 12, so the frame must be non-null and at least 16 bytes long. Copying
// with memcpy avoids any demand on alignment.
int32_t frame_kind(const void* frame) {
    int32_t kind = -1;
    std::memcpy(&kind, static_cast<const char*>(frame) + 12, sizeof kind);
    return kind;
}

}  // namespace

using parent_type = plugin_detection::send_parent_instance;
using child_type = plugin_detection::send_child_instance;

// The object is built inside a pool block, so completed() ends it by an explicit destructor call
// and a release; it must not be deleted.
parent_type::async_completion_count* parent_type::async_completion_count::make(QEL_send_async_completion* completion,
                                                                               int32_t count) {
    void* block = completion_pool().acquire(sizeof(async_completion_count), alignof(async_completion_count));
    return new (block) async_completion_count(completion, count);
}

void parent_type::async_completion_count::completed() {
    // fetch_sub returns the value before the subtraction: with three children the calls see 3, 2
    // and 1, and only the one that sees 1 goes on. The counter is gone after that.
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (completion) completion->completed();
    this->~async_completion_count();
    completion_pool().release(this);
}

// ---- the creator's instance ----

parent_type::send_parent_instance(const send_settings_type* settings) : callbacks(settings->callbacks) {}

// Children go in reverse order of creation, while the parent's totals still exist, so a plug-in
// that reports during its destroy finds a live parent.
parent_type::~send_parent_instance() {
    for (auto it = children.rbegin(); it != children.rend(); ++it) delete *it;
}

void parent_type::add_child(send_child_instance* child) {
    std::unique_lock lock(children_lock);
    children.push_back(child);
}

size_t parent_type::child_count() const {
    std::shared_lock lock(children_lock);
    return children.size();
}

// The lock is held from counting to the last send, so the count equals the number of children
// called. Without children the caller's completion is signalled at once, as no counter would ever
// do it.
template <typename Send>
void parent_type::fan_out(QEL_send_async_completion* completion, Send send) {
    std::shared_lock lock(children_lock);
    if (children.empty()) {
        if (completion) completion->completed();
        return;
    }
    auto* counter = async_completion_count::make(completion, static_cast<int32_t>(children.size()));
    for (auto* child : children) send(child, counter);
}

void parent_type::send_frame(const void* frame, QEL_send_async_completion* completion) {
    fan_out(completion,
            [frame](send_child_instance* child, QEL_send_async_completion* c) { child->send_frame(frame, c); });
}

void parent_type::send_metadata(const void* metadata, QEL_send_async_completion* completion) {
    fan_out(completion, [metadata](send_child_instance* child, QEL_send_async_completion* c) {
        child->send_metadata(metadata, c);
    });
}

void parent_type::send_other(const void* payload, QEL_send_async_completion* completion) {
    fan_out(completion,
            [payload](send_child_instance* child, QEL_send_async_completion* c) { child->send_other(payload, c); });
}

// With two children on program the total is 2; when one leaves it drops to 1 and the creator still
// hears true. The callback runs under the lock, so reports arrive in the order of the totals.
void parent_type::add_tally(int32_t program_delta, int32_t preview_delta) {
    std::unique_lock lock(totals_lock);
    program_total += program_delta;
    preview_total += preview_delta;
    callbacks->on_tally(program_total != 0, preview_total != 0);
}

void parent_type::add_streams_wanted(int32_t video_delta, int32_t audio_delta, int32_t metadata_delta) {
    std::unique_lock lock(totals_lock);
    video_total += video_delta;
    audio_total += audio_delta;
    metadata_total += metadata_delta;
    callbacks->on_streams_wanted(video_total != 0, audio_total != 0, metadata_total != 0);
}

// ---- one plug-in's share ----

child_type::send_child_instance(QEL_plugin_interface_v2::send_interface* send, send_parent_instance* parent,
                                const send_settings_type* settings)
    : parent(parent), send(send) {
    if (!send) return;
    // A copy, so the creator's settings keep their own callbacks. It lives only until this
    // constructor returns.
    send_settings_type own = *settings;
    own.callbacks = this;  // the plug-in reports to this child, which sums for the creator
    send_inst_interface* made = nullptr;
    if (send->create(&made, &own) && made) {
        instance = made;
        // From here the parent owns the child. One without an instance is never added, and
        // send_create deletes it.
        parent->add_child(this);
    }
}

child_type::~send_child_instance() {
    if (instance) send->destroy(instance);
}

void child_type::on_metadata(const void* value) { parent->creator()->on_metadata(value); }

// Swaps in the new state and passes on only the difference: false to true gives +1, a repeated
// true gives 0 and no call, so the parent's sums never count a child twice.
void child_type::on_tally(bool program, bool preview) {
    int32_t old_program = on_program.exchange(program ? 1 : 0);
    int32_t old_preview = on_preview.exchange(preview ? 1 : 0);
    if (old_program != (program ? 1 : 0) || old_preview != (preview ? 1 : 0))
        parent->add_tally((program ? 1 : 0) - old_program, (preview ? 1 : 0) - old_preview);
}

void child_type::on_streams_wanted(bool video, bool audio, bool metadata) {
    int32_t v = video ? 1 : 0, a = audio ? 1 : 0, m = metadata ? 1 : 0;
    int32_t old_v = video_wanted.exchange(v);
    int32_t old_a = audio_wanted.exchange(a);
    int32_t old_m = metadata_wanted.exchange(m);
    if (old_v != v || old_a != a || old_m != m) parent->add_streams_wanted(v - old_v, a - old_a, m - old_m);
}

// Kind 0 needs video wanted and kind 1 audio wanted. Other kinds and a null frame are not
// forwarded, but still complete, or the shared counter would never reach zero.
void child_type::send_frame(const void* frame, QEL_send_async_completion* completion) {
    int32_t kind = frame ? frame_kind(frame) : -1;
    bool wanted = (kind == 0 && video_wanted.load()) || (kind == 1 && audio_wanted.load());
    if (wanted) return instance->send_frame(frame, completion);
    if (completion) completion->completed();
}

void child_type::send_metadata(const void* metadata, QEL_send_async_completion* completion) {
    if (metadata_wanted.load()) return instance->send_metadata(metadata, completion);
    if (completion) completion->completed();
}

// Not filtered by what the plug-in wants; completing is left to the plug-in.
void child_type::send_other(const void* payload, QEL_send_async_completion* completion) {
    instance->send_other(payload, completion);
}

// ---- the host's send interface ----

bool plugin_detection::send_create(send_inst_interface** out, const send_settings_type* settings) {
    if (!out) return false;
    *out = nullptr;
    if (!settings || !settings->callbacks) return false;
    auto* parent = new send_parent_instance(settings);
    *out = parent;
    {
        std::shared_lock lock(plugins_lock);
        for (const auto& entry : plugins) {
            if (!entry.send) continue;
            // The child adds itself to the parent if its plug-in accepts, which is why the result
            // is read from child_count afterwards.
            auto* child = new send_child_instance(entry.send, parent, settings);
            if (!child->has_instance()) delete child;
        }
    }
    if (parent->child_count() > 0) return true;
    // No plug-in accepted, so the empty parent is removed and the creator gets null and false.
    send_destroy(parent);
    *out = nullptr;
    return false;
}

// Accepts an instance made by send_create, or null, which does nothing. Deleting the parent also
// ends the plug-ins' instances through its children.
void plugin_detection::send_destroy(send_inst_interface* instance) {
    delete static_cast<send_parent_instance*>(instance);
}

}  // namespace Processing::QEL::plugins
