// How video frames reach the engine from the exports: the three slots of a
// send handle, the jobs their workers run, and the holder whose release tells
// the application (or a waiting export) that the caller's blocks are free.
//
// A completion callback runs on a worker of the handle or on an engine
// thread, without any lock of the handle held. It may send or flush on the
// same handle: a wait for a slot skips the slot whose worker is the calling
// thread, and a job for that worker runs on the spot instead of waiting for
// the worker to finish the job that is calling.
#include <cassert>
#include <new>
#include <utility>

#include "codecs/zephrin/job_worker.h"
#include "send/exports/send_context.h"

namespace {

using Processing::QEL::Codecs::job_worker;
using qel::reference::colorspace_type;
using qel::reference::send::frame_type;

// The slot whose job the calling thread runs, if any.
thread_local const qellib_send_context::async_data* running_slot = nullptr;

class running_job {
  public:
    explicit running_job(const qellib_send_context::async_data* slot) : previous_(std::exchange(running_slot, slot)) {}
    ~running_job() { running_slot = previous_; }
    running_job(const running_job&) = delete;
    running_job& operator=(const running_job&) = delete;

  private:
    const qellib_send_context::async_data* previous_;
};

// The FourCC a caller-compressed frame is handed to the engine with.
std::uint32_t upper_case_fourcc(colorspace_type code) {
    using qel::reference::send::make_fourcc;
    static constexpr std::uint32_t table[] = {make_fourcc('Z', 'P', 'N', '0'), make_fourcc('Z', 'P', 'N', '2'),
                                              make_fourcc('Z', 'P', 'N', '7'), make_fourcc('H', '2', '6', '4'),
                                              make_fourcc('H', 'E', 'V', 'C'), make_fourcc('A', '2', '6', '4'),
                                              make_fourcc('A', 'E', 'V', 'C')};
    const auto index = static_cast<std::int32_t>(code) - static_cast<std::int32_t>(colorspace_type::zpn0);
    return index >= 0 && index < 7 ? table[index] : 0;
}

// What a job takes out of its slot, leaving the slot empty for the next frame.
struct taken_frame {
    explicit taken_frame(qellib_send_context::async_data& slot)
        : parts(std::exchange(slot.parts, {})),
          header(std::move(slot.header)),
          description(std::move(slot.description)),
          code(slot.code),
          metadata(std::exchange(slot.metadata, {})),
          completion(std::exchange(slot.completion, {})),
          frame(slot.frame) {
        if (description) description->parts = parts;
    }
    const char* text() const { return metadata.empty() ? nullptr : metadata.c_str(); }

    std::vector<qel::reference::send::frame_part> parts;
    std::shared_ptr<std::uint8_t[]> header;
    std::unique_ptr<frame_type> description;
    colorspace_type code;
    std::string metadata;
    qellib_send_context::completion_pair completion;
    QELlib_video_frame_v2_t frame;
};

}  // namespace

qellib_send_context::async_data::async_data(const char* worker_name)
    : worker(Processing::QEL::Codecs::job_worker_create(false, worker_name)) {}

qellib_send_context::async_data::~async_data() { Processing::QEL::Codecs::job_worker_destroy(worker); }

bool qellib_send_context::async_data::on_own_worker() const { return running_slot == this; }

void qellib_send_context::async_data::wait_idle() {
    if (on_own_worker()) return;
    Processing::QEL::Codecs::job_worker_wait(worker);
}

void qellib_send_context::async_data_compressed::wait_idle() {
    if (on_own_worker()) return;
    std::unique_lock lock(mutex);
    condition.wait(lock, [this] { return !busy; });
}

void qellib_send_context::async_data_compressed::wait_idle_locked(std::unique_lock<qel::lib::owned_mutex>& lock) {
    assert(lock.mutex() == &mutex && mutex.held() && "the slot's own mutex orders busy against its job");
    if (on_own_worker()) return;
    condition.wait(lock, [this] { return !busy; });
}

void qellib_send_context::wait_all_slots() {
    async_uncompressed.wait_idle();
    async_low.wait_idle();
    async_high.wait_idle();
}

void qellib_send_context::flush() {
    // On "qels:async" every holder of video_lock waits for this very job.
    std::unique_lock video(video_lock, std::defer_lock);
    if (!async_uncompressed.on_own_worker()) video.lock();
    wait_all_slots();
}

void qellib_send_context::post_job(async_data& slot, bool compressed) {
    const auto job = compressed ? async_compressed_job : async_video_job;
    if (!slot.on_own_worker() && Processing::QEL::Codecs::job_worker_post(slot.worker, job, this, &slot)) return;
    // The worker cannot start, or the caller is that worker inside a
    // completion: either way nobody else would ever run this frame.
    job(slot.worker, this, &slot);
}

std::shared_ptr<void> qellib_send_context::send_video(const frame_type& description, colorspace_type code,
                                                      const char* metadata, bool compressed, bool high_family,
                                                      completion_pair completion,
                                                      const QELlib_video_frame_v2_t& frame,
                                                      std::shared_ptr<std::uint8_t[]> header) {
    if (!compressed) {
        sender->send_video(description, code, metadata);
        return nullptr;
    }
    // The shared_ptr runs the release action itself when it cannot allocate.
    std::shared_ptr<void> holder(new std::uint64_t(0),
                                 release_compressed_frame{this, high_family, completion, frame, std::move(header)});
    frame_type copy = description;
    copy.data = nullptr;
    copy.stride = 0;
    copy.alpha_data = nullptr;
    copy.alpha_stride = 0;
    const std::uint32_t fourcc = upper_case_fourcc(code);
    const bool with_completion = completion.callback != nullptr;
    if (high_family)
        sender->send_compressed_video(fourcc, &copy, holder, nullptr, nullptr, with_completion, metadata);
    else
        sender->send_compressed_video(fourcc, nullptr, nullptr, &copy, holder, with_completion, metadata);
    return holder;
}

void qellib_send_context::async_video_job(job_worker*, void* context_pointer, void* slot_pointer) {
    auto& context = *static_cast<qellib_send_context*>(context_pointer);
    auto& slot = *static_cast<async_data*>(slot_pointer);
    const running_job marker(&slot);
    const taken_frame job(slot);
    if (!job.description) return;
    try {
        context.send_video(*job.description, job.code, job.text(), false, false, {}, job.frame);
    } catch (...) {
        // The frame is lost, but its completion is still owed.
    }
    if (job.completion.callback != nullptr) job.completion.callback(job.completion.opaque, &job.frame);
}

void qellib_send_context::async_compressed_job(job_worker*, void* context_pointer, void* slot_pointer) {
    auto& context = *static_cast<qellib_send_context*>(context_pointer);
    auto& slot = *static_cast<async_data_compressed*>(slot_pointer);
    const running_job marker(&slot);
    const taken_frame job(slot);
    if (!job.description) return;
    const bool high_family = &slot == &context.async_high;
    std::shared_ptr<void> holder;
    try {
        holder =
            context.send_video(*job.description, job.code, job.text(), true, high_family, job.completion, job.frame,
                               job.header);
    } catch (...) {
        // A holder that was made has run its release action by now; one that
        // could not be made has run it too.
    }
    if (job.completion.callback != nullptr) {
        std::lock_guard lock(slot.mutex);
        slot.busy = false;
        slot.condition.notify_all();
    }
    // Without a completion the slot stays busy until the engine's last
    // reference goes, which may be this one.
    holder.reset();
}

void qellib_send_context::release_compressed_frame::operator()(void* block) const {
    delete static_cast<std::uint64_t*>(block);
    if (completion.callback != nullptr) {
        // The handle may be gone by now: nothing of it is touched.
        completion.callback(completion.opaque, &frame);
        return;
    }
    async_data_compressed& slot = high_family ? context->async_high : context->async_low;
    std::lock_guard lock(slot.mutex);
    slot.busy = false;
    slot.condition.notify_all();
}
