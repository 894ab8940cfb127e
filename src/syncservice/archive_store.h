#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One stored upload of a (token, service id).
struct StoredVersion {
    std::uint64_t number = 0;
    std::string sha256;  // lower-case hex of the whole archive
    std::uint64_t size = 0;
    std::int64_t updated_ms = 0;  // when it was stored, ms since the epoch (UTC)
    std::filesystem::path path;
    // The profile the pushing client named (UTF-8), empty when it named none.
    // Kept beside the archive as <number>-<sha256>.profile.
    std::string profile;

    // "<number>-<first 12 hex digits of the SHA-256>": grows with every push,
    // and differs between two services that happen to count alike.
    std::string version() const;
    std::string updated_at() const;  // "2026-12-16T08:01:02Z"
    // {"updated_at": …, "size": …, "version": …, "sha256": …[, "profile": …]}
    std::string json() const;
    std::filesystem::path profile_path() const;
};

// The archives kept per token and service id. Each push becomes a new file
// <data>/<sha256 of token>/<id>/<number>-<sha256>.zip; it is written under
// <data>/.incoming first and renamed into place only once complete and
// flushed, so a reader (or a service killed mid-push) never sees a partial
// archive. The newest `keep_versions` per id are kept; `quota` (0: none)
// bounds the bytes kept per token. Folders are 0700 and files 0600.
class ArchiveStore {
public:
    struct Limits {
        int keep_versions = 20;
        std::uint64_t quota = 0;
    };

    ArchiveStore(std::filesystem::path data_dir, Limits limits);

    // Creates the folders, narrows the modes of what an older version left,
    // moves its single archives into the versioned form and drops uploads a
    // killed service left half-written. Throws std::runtime_error.
    void prepare();

    // A new private file for an upload on its way in; the caller owns the fd.
    // Throws std::runtime_error.
    int create_incoming(std::filesystem::path& path) const;

    // Room for `bytes` more of an upload to `id` that is still arriving:
    // the quota counts what is kept, less what a push to `id` would prune,
    // plus what other uploads of the token hold. False, holding nothing,
    // when it does not fit; always true without a quota. Throws
    // std::runtime_error when the token's folders cannot be read.
    bool reserve(const std::string& token_hash, const std::string& id, std::uint64_t bytes);
    // Gives back what reserve() held.
    void release(const std::string& token_hash, std::uint64_t bytes);

    // Newest first, with their profile names; none when nothing was stored.
    // Throws std::runtime_error when the folder cannot be read (as do
    // newest() and open()).
    std::vector<StoredVersion> versions(const std::string& token_hash, const std::string& id) const;
    std::optional<StoredVersion> newest(const std::string& token_hash, const std::string& id) const;

    // Opens the newest archive, or the one of `version`, for reading; the
    // file stays readable through the descriptor even if it is pruned
    // meanwhile. -1 when there is none.
    int open(const std::string& token_hash, const std::string& id, const std::string& version,
             StoredVersion& found) const;

    // What the push expects to replace: anything (no condition), exactly the
    // newest version `version` (If-Match), or nothing at all (If-None-Match: *).
    struct Condition {
        enum class Kind { None, Version, AnyStored, NothingStored } kind = Kind::None;
        std::string version;
    };
    enum class Outcome { Stored, ConditionFailed, QuotaExceeded };
    struct PublishResult {
        Outcome outcome = Outcome::Stored;
        StoredVersion stored;                 // the new version when stored
        std::optional<StoredVersion> current; // the newest one when the condition failed
    };

    // Takes the complete upload at `incoming` (flushed by the caller) as the
    // newest version, named after `profile` (may be empty), or removes it
    // when refused. Throws std::runtime_error when the file system fails.
    PublishResult publish(const std::string& token_hash, const std::string& id, const std::filesystem::path& incoming,
                          const std::string& sha256, std::uint64_t size, const Condition& condition,
                          const std::string& profile = {});

    // A profile name as a push may announce it: valid UTF-8 without control
    // characters, at most this many bytes.
    static constexpr std::size_t kMaxProfileBytes = 1024;
    static bool valid_profile_name(const std::string& name);

    const std::filesystem::path& data_dir() const { return data_dir_; }

private:
    std::vector<StoredVersion> list_locked(const std::filesystem::path& folder) const;
    std::uint64_t token_bytes_locked(const std::filesystem::path& token_folder) const;

    std::filesystem::path data_dir_;
    std::filesystem::path incoming_dir_;
    Limits limits_;
    mutable std::mutex mutex_;  // listing, publishing and pruning
    std::map<std::string, std::uint64_t> reserved_;  // by token hash; under mutex_
};

// SHA-256 of a file's content in lower-case hex; empty when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);
