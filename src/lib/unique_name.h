// Names that only one sender (or receiver) on the machine holds at a time.
//
// A claim keeps its key in a process-wide set and, unless it is local to the
// process, holds an exclusive lock on a file named after the key in the
// temporary directory, which is what other processes see. The lock, not the
// file, is the claim: the system drops it when the holder exits, so the file
// of a holder that was killed is taken over as it is. A claim that ends
// cleanly removes its file while it still holds the lock; a claim counts only
// once its lock is on the file the name still leads to (a process that opened
// the file just before its holder removed it tries again on a new one). The
// files are shared by every user of the machine
// (mode 0666 whatever the umask); a name whose file cannot be used (another
// user's file that is not writable by all, a missing directory) is unique
// within its process only, and the name claims log it at warning, as a
// sender's name held by another claim, with its holder.
#pragma once

#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

class config_store;

namespace Processing::QEL::Plugins::Lib::strings {

class unique_name {
  public:
    // The process registry: keys claimed in this process.
    struct globals {
        std::mutex mutex;
        std::set<std::string> claimed_keys;
    };

    unique_name() = default;
    unique_name(unique_name&& other) noexcept;
    unique_name& operator=(unique_name&& other) noexcept;
    ~unique_name();

    unique_name(const unique_name&) = delete;
    unique_name& operator=(const unique_name&) = delete;

    // Claims key for name; local_only skips the lock file. An empty key or a
    // key taken in this process or another gives an unclaimed object; one
    // whose lock file cannot be used also clears can_lock().
    static unique_name acquire(const std::string& key, const std::string& name, bool local_only);
    static unique_name acquire_system_wide(const std::string& key, const std::string& name);
    // A bare key with no name (per-port instance locks).
    static unique_name acquire_key(const std::string& key);

    bool is_claimed() const noexcept { return !key_.empty(); }
    bool can_lock() const noexcept { return lockable_; }
    // Why the lock file could not be used (an errno value; 0 while can_lock()).
    int lock_error() const noexcept { return lock_error_; }
    // Who holds the key of an unclaimed object that can_lock(): this process's id when one of
    // its own claims has it, the holder's id as the lock says, or 0 when not known.
    int holder_pid() const noexcept { return holder_pid_; }
    const std::string& name() const noexcept { return name_; }
    const std::string& key() const noexcept { return key_; }

    // Gives the claim up, removing its lock file.
    void release() noexcept;

    // Seen by tests: runs between opening a lock file and locking it, where another process may
    // end its claim. Null outside tests.
    static void (*between_open_and_lock)();

  private:
    void register_claim(const std::string& name, const std::string& key);

    bool lockable_ = true;
    int lock_error_ = 0;
    int holder_pid_ = 0;
    std::string key_;
    std::string name_;
    int lock_fd_ = -1;
    std::string lock_path_;  // the file lock_fd_ locks, removed with the claim
    std::shared_ptr<globals> registry_;
};

}  // namespace Processing::QEL::Plugins::Lib::strings

// The sender's name for the name the application asked for (null or empty:
// the executable's name, numbered when taken). Unclaimed when the name is in use.
Processing::QEL::Plugins::Lib::strings::unique_name claim_send_name(const config_store* store, const char* name);
// As claim_send_name for receivers; the suffix (" A", " M" or empty) follows the name.
Processing::QEL::Plugins::Lib::strings::unique_name claim_recv_name(const config_store* store, const char* name,
                                                                    const char* suffix);
Processing::QEL::Plugins::Lib::strings::unique_name claim_unique_name(const config_store* store, const char* name,
                                                                      bool is_send, const char* suffix);
Processing::QEL::Plugins::Lib::strings::unique_name claim_default_name(const char* machine, bool is_send,
                                                                       const char* suffix);

// Copy of the text with \ / : * ? " < > | each replaced by a blank.
std::string replace_invalid_file_chars(const char* text);

int random_int_in_range(std::uniform_int_distribution<int>& range, std::minstd_rand0& generator);
