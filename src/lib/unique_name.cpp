#include "lib/unique_name.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <system_error>

#include "lib/config_store.h"
#include "lib/fnv.h"
#include "lib/log_lines.h"
#include "lib/logger.h"
#include "lib/system.h"

namespace Processing::QEL::Plugins::Lib::strings {

namespace {

std::shared_mutex g_registry_lock;
std::weak_ptr<unique_name::globals> g_registry;

std::shared_ptr<unique_name::globals> share_registry() {
    std::unique_lock lock(g_registry_lock);
    auto registry = g_registry.lock();
    if (!registry) {
        registry = std::make_shared<unique_name::globals>();
        g_registry = registry;
    }
    return registry;
}

constexpr mode_t shared_lock_mode = 0666;

// Lock files sit in a shared temporary directory where anyone may plant a
// link or a FIFO under a predictable name: never follow one, never block on
// one, and lock only a regular file. Every user's claims lock the same file,
// so it is writable by all whatever the umask. A file that is there already is
// opened without O_CREAT: a directory protected against files planted for
// others (fs.protected_regular) refuses O_CREAT on another user's file even
// when its mode would let us write. On failure errno says why.
int open_lock_file(const std::string& path) {
    constexpr int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // A file made between our two opens is opened again; one made and
    // removed over and over is given up on.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), flags);
        bool created = false;
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, shared_lock_mode);
            if (fd < 0 && errno == EEXIST) continue;
            created = fd >= 0;
        }
        if (fd < 0) return -1;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        // Ours to share: one just made, or one of ours made under an older
        // rule. Another user's file keeps its mode.
        if ((st.st_mode & 07777) != shared_lock_mode && (created || st.st_uid == geteuid()))
            (void)fchmod(fd, shared_lock_mode);
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// Whether `path` still leads to the file `fd` has open: a file removed (or replaced) after it
// was opened names nothing another process would find.
bool names_file(const std::string& path, int fd) {
    struct stat opened {}, named {};
    return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

void (*unique_name::between_open_and_lock)() = nullptr;

unique_name::unique_name(unique_name&& other) noexcept
    : lockable_(other.lockable_),
      lock_error_(other.lock_error_),
      holder_pid_(other.holder_pid_),
      key_(std::move(other.key_)),
      name_(std::move(other.name_)),
      lock_fd_(other.lock_fd_),
      lock_path_(std::move(other.lock_path_)),
      registry_(std::move(other.registry_)) {
    other.key_.clear();
    other.name_.clear();
    other.lock_fd_ = -1;
    other.lockable_ = true;
    other.lock_error_ = 0;
    other.holder_pid_ = 0;
}

unique_name& unique_name::operator=(unique_name&& other) noexcept {
    if (this == &other) return *this;
    release();
    lockable_ = other.lockable_;
    lock_error_ = other.lock_error_;
    holder_pid_ = other.holder_pid_;
    key_ = std::move(other.key_);
    name_ = std::move(other.name_);
    lock_fd_ = other.lock_fd_;
    lock_path_ = std::move(other.lock_path_);
    registry_ = std::move(other.registry_);
    other.key_.clear();
    other.name_.clear();
    other.lock_fd_ = -1;
    other.lockable_ = true;
    other.lock_error_ = 0;
    other.holder_pid_ = 0;
    return *this;
}

unique_name::~unique_name() { release(); }

void unique_name::register_claim(const std::string& name, const std::string& key) {
    registry_->claimed_keys.insert(key);
    key_ = key;
    name_ = name;
}

unique_name unique_name::acquire(const std::string& key, const std::string& name, bool local_only) {
    unique_name claim;
    claim.registry_ = share_registry();
    if (key.empty()) return claim;

    // Held through the open and lock, so two claims of one process never race
    // for a key (file locks do not tell threads of one process apart).
    std::lock_guard lock(claim.registry_->mutex);
    if (claim.registry_->claimed_keys.count(key)) {
        claim.holder_pid_ = static_cast<int>(getpid());
        return claim;
    }
    if (local_only) {
        claim.register_claim(name, key);
        return claim;
    }
    const std::string path = temp_directory() + key;
    // A holder that ends cleanly removes the file under its lock: a lock taken on a file that was
    // removed meanwhile is let go, and the name tried again on the file that stands there now.
    // Bounded: files made and removed over and over leave the holder unknown.
    int fd = -1;
    int error = EAGAIN;
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd = open_lock_file(path);
        if (fd < 0) {
            claim.lockable_ = false;
            claim.lock_error_ = errno;
            return claim;
        }
        if (between_open_and_lock != nullptr) between_open_and_lock();
        if (lockf(fd, F_TLOCK, 0) != 0) {
            error = errno;
            break;
        }
        if (names_file(path, fd)) {
            claim.lock_fd_ = fd;
            claim.lock_path_ = path;
            claim.register_claim(name, key);
            return claim;
        }
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) return claim;
    // Another process holds it (EAGAIN/EACCES), or the file cannot be locked at all.
    claim.lockable_ = error == EAGAIN || error == EACCES;
    if (!claim.lockable_) claim.lock_error_ = error;
    // The lock names its holder (0 for one outside this PID namespace); one that let go
    // meanwhile leaves it unknown.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (claim.lockable_ && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) claim.holder_pid_ = probe.l_pid;
    ::close(fd);
    return claim;
}

unique_name unique_name::acquire_system_wide(const std::string& key, const std::string& name) {
    return acquire(key, name, false);
}

unique_name unique_name::acquire_key(const std::string& key) { return acquire(key, std::string(), false); }

void unique_name::release() noexcept {
    if (!registry_) {
        lockable_ = true;
        lock_error_ = 0;
        holder_pid_ = 0;
        return;
    }
    std::lock_guard lock(registry_->mutex);
    if (!key_.empty()) registry_->claimed_keys.erase(key_);
    if (lock_fd_ >= 0) {
        // Removed while the lock is held, and only while the name still leads to it: a process
        // that opened it before finds, once it has the lock, that it names nothing and tries
        // again. Another user's file in a sticky directory stays (the next claim takes it over).
        if (names_file(lock_path_, lock_fd_)) (void)::unlink(lock_path_.c_str());
        lockf(lock_fd_, F_ULOCK, 0);
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
    lock_path_.clear();
    key_.clear();
    name_.clear();
    lockable_ = true;
    lock_error_ = 0;
    holder_pid_ = 0;
}

}  // namespace Processing::QEL::Plugins::Lib::strings

using Processing::QEL::Plugins::Lib::strings::unique_name;

namespace {

// Every process on the machine must form keys identically: the file name is
// all they share.
std::string make_key(const char* machine, bool is_send, const std::string& name) {
    const char* role = is_send ? "SEND" : "RECV";
    if (!machine) return std::string("ZUB_") + role + "_" + name;
    uint64_t hash = fnv1a_64_buffer(machine, std::strlen(machine), fnv1a_64_offset_basis);
    hash = fnv1a_64_buffer(name.data(), name.size(), hash);
    char key[48];
    std::snprintf(key, sizeof key, "ZUB_%sx%016X", role, static_cast<unsigned>(hash & 0xffffffffu));
    return key;
}

bool has_text(const char* text) { return text && *text; }

// "user NAME", or "user 1234" for an id the user database does not know.
std::string user_text(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return std::string("user ") + found->pw_name;
    return "user " + std::to_string(uid);
}

// What the file at the lock file's place is, and who may remove it, when it is no file this
// user can lock: "; it is ...: its owner or root may delete it", or empty.
std::string unusable_file_remedy(const std::string& path, int error) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "";
    const char* kind = S_ISLNK(st.st_mode)    ? "a symbolic link"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISDIR(st.st_mode)  ? "a directory"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : !S_ISREG(st.st_mode) ? "a device"
                                              : nullptr;
    if (kind != nullptr)
        return std::string("; it is ") + kind + " of " + user_text(st.st_uid) +
               ", not a file: its owner or root may delete it";
    if (error == EACCES)
        return "; it is another user's file that not every user may write (" + user_text(st.st_uid) +
               "'s): its owner or root may delete it";
    return "";
}

// A claim that falls back to the process: another process, of this user or another, may hold
// the same name at the same time, and nothing else tells the user why two sources share a name.
void log_claim_within_process(const std::string& name, const std::string& key, int error) {
    const std::string path = temp_directory() + key;
    const std::string reason = std::error_code(error, std::generic_category()).message();
    log_printf(get_logger("qel"), log_level::warning, QEL_LINE_NAME_WITHIN_PROCESS, name.c_str(), path.c_str(),
               reason.c_str(), unusable_file_remedy(path, error).c_str());
}

// "process 1234 (qel-send, user alice)", as far as this process may see it.
std::string holder_text(int pid) {
    if (pid == static_cast<int>(getpid())) return "another sender of this process";
    if (pid <= 0) return "another process";
    std::string text = "process " + std::to_string(pid);
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string program;
    if (FILE* comm = std::fopen((proc + "/comm").c_str(), "re")) {
        char line[64] = "";
        if (std::fgets(line, sizeof line, comm) != nullptr) program.assign(line, std::strcspn(line, "\n"));
        std::fclose(comm);
    }
    struct stat st {};
    if (stat(proc.c_str(), &st) != 0) return text;
    return text + " (" + (program.empty() ? std::string() : program + ", ") + user_text(st.st_uid) + ")";
}

// A sender's name that another claim holds: which process holds it, so that a user can tell a
// sender of that name from any other program that locks the file (every user can).
void log_name_held(const std::string& name, const std::string& key, int pid) {
    log_printf(get_logger("qel"), log_level::warning, QEL_LINE_NAME_HELD, name.c_str(), holder_text(pid).c_str(),
               (temp_directory() + key).c_str());
}

}  // namespace

std::string replace_invalid_file_chars(const char* text) {
    std::string out(text);
    for (char& c : out) {
        if (c != '\0' && std::strchr("\\/:*?\"<>|", c)) c = ' ';
    }
    return out;
}

int random_int_in_range(std::uniform_int_distribution<int>& range, std::minstd_rand0& generator) {
    return range(generator);
}

unique_name claim_send_name(const config_store* store, const char* name) {
    return claim_unique_name(store, name, true, nullptr);
}

unique_name claim_recv_name(const config_store* store, const char* name, const char* suffix) {
    return claim_unique_name(store, name, false, suffix);
}

unique_name claim_unique_name(const config_store* store, const char* name, bool is_send, const char* suffix) {
    const std::string machine = config_store::get_machine_name(store);
    const bool use_machine = !machine.empty() && machine != host_name_upper();
    const char* machine_or_null = use_machine ? machine.c_str() : nullptr;
    if (!has_text(name)) return claim_default_name(machine_or_null, is_send, suffix);

    std::string full = replace_invalid_file_chars(name);
    if (has_text(suffix)) full += replace_invalid_file_chars(suffix);
    const std::string key = make_key(machine_or_null, is_send, full);
    unique_name claim = unique_name::acquire_system_wide(key, full);
    if (claim.is_claimed()) return claim;
    // A name the application chose gets no number: taken is taken.
    if (claim.can_lock()) {
        if (is_send) log_name_held(full, key, claim.holder_pid());
        return unique_name();
    }
    // No usable lock file: the name is unique within this process only.
    unique_name local = unique_name::acquire(key, full, true);
    if (local.is_claimed()) log_claim_within_process(full, key, claim.lock_error());
    return local;
}

unique_name claim_default_name(const char* machine, bool is_send, const char* suffix) {
    std::string base = executable_name();
    if (base.empty()) return unique_name();
    if (has_text(suffix)) base += replace_invalid_file_chars(suffix);

    std::random_device device("default");
    auto seed = static_cast<std::minstd_rand0::result_type>(device() % 2147483647u);
    std::minstd_rand0 generator(seed == 0 ? 1 : seed);
    std::uniform_int_distribution<int> range(0, 2147483647);

    bool use_files = true;
    std::string unusable_key;
    int unusable_error = 0;
    for (int i = 1;; ++i) {
        std::string candidate;
        if (use_files) {
            candidate = i == 1 ? base : base + " " + std::to_string(i);
        } else {
            candidate = base + " " + std::to_string(random_int_in_range(range, generator));
        }
        const std::string key = make_key(machine, is_send, candidate);
        unique_name claim = unique_name::acquire(key, candidate, !use_files);
        if (claim.is_claimed()) {
            if (!use_files) log_claim_within_process(candidate, unusable_key, unusable_error);
            return claim;
        }
        if (use_files && !claim.can_lock()) {
            use_files = false;
            unusable_key = key;
            unusable_error = claim.lock_error();
        }
    }
}
