/*
 * Uploaded archives are kept on disk as numbered versions under data_dir/<token hash>/<id>/. Each
 * archive is named "<number>-<sha256>.zip" and may have a ".profile" file beside it holding a
 * profile name. An upload is written to a file in ".incoming" by create_incoming; publish() then
 * checks the push condition and the quota under the mutex, renames the name file and the archive
 * into place, prunes old versions beyond keep_versions and flushes the folder. reserve() and
 * release() track, per token, the bytes promised to uploads in progress so that concurrent uploads
 * share the quota. The listing and open methods read folders under the same mutex, and every
 * caller of a *_locked method holds it.
 */
#include "syncservice/archive_store.h"

#include <QString>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Folders get owner-only mode 0700 and files get 0600.
constexpr auto kFolderMode = fs::perms::owner_all;
constexpr auto kFileMode = fs::perms::owner_read | fs::perms::owner_write;

// errno is captured when fail() is called, so a caller that runs close() first saves errno
// beforehand and passes it in.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error = errno)
{
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

bool is_hex(const std::string& s, std::size_t length)
{
    // Only lowercase hex passes, which matches the 64-character token folder names.
    return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A rename, or a new entry, is durable only once its folder is flushed.
void sync_folder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open", folder);
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail("cannot flush", folder, error);
    }
    ::close(fd);
}

// Creates what is missing of `path`, each new folder flushed into its
// parent (else a power cut can take it, and all that was stored in it,
// although the caller was told it is stored), and narrows its mode.
void make_private_folder(const fs::path& path)
{
    std::vector<fs::path> missing;
    std::error_code ec;
    // This walks upward until it reaches a folder that exists; for example, if only /data exists,
    // /data/a/b gives the list [/data/a/b, /data/a]. It also stops at the root.
    for (fs::path p = path; !p.empty() && !fs::is_directory(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    // The list is walked in reverse so that each parent exists before its child is created and
    // flushed into it.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        fs::create_directory(*it, ec);
        if (ec)
            throw std::runtime_error("cannot create " + it->string() + ": " + ec.message());
        sync_folder(it->parent_path());
    }
    // Only `path` itself is narrowed; folders created above it keep the mode that create_directory
    // gave them.
    fs::permissions(path, kFolderMode, fs::perm_options::replace, ec);
    if (ec)
        throw std::runtime_error("cannot restrict " + path.string() + ": " + ec.message());
}

std::optional<StoredVersion> parse_entry(const fs::directory_entry& entry)
{
    // At most 18 digits always fit the stoull result; any other name, such as a .profile file or
    // an upload file, is not a version.
    static const std::regex name(R"(^([0-9]{1,18})-([0-9a-f]{64})\.zip$)");
    std::smatch m;
    const std::string file = entry.path().filename().string();
    if (!std::regex_match(file, m, name))
        return std::nullopt;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    StoredVersion v;
    v.number = std::stoull(m[1].str());
    v.sha256 = m[2].str();
    v.size = std::uint64_t(st.st_size);
    // The version time is the modification time in milliseconds; for example 1700000000 s and
    // 250000000 ns give 1700000000250.
    v.updated_ms = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    v.path = entry.path();
    return v;
}

// A JSON string's content: quotes, backslashes and control characters escaped,
// UTF-8 passed through.
std::string json_escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

// The name kept beside a version; empty when there is none or it cannot be read.
std::string read_profile(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // One byte more than the maximum is read, so an overlong file fails validation instead of
    // being cut down into a valid name.
    std::string name(ArchiveStore::kMaxProfileBytes + 1, '\0');
    const ssize_t n = ::read(fd, name.data(), name.size());
    ::close(fd);
    // An empty file, like a read error, gives no name.
    if (n <= 0)
        return {};
    name.resize(std::size_t(n));
    return ArchiveStore::valid_profile_name(name) ? name : std::string();
}

void with_profile(StoredVersion& v)
{
    v.profile = read_profile(v.profile_path());
}

}  // namespace

bool ArchiveStore::valid_profile_name(const std::string& name)
{
    if (name.empty() || name.size() > kMaxProfileBytes)
        return false;
    // Control characters and DEL are refused, which also keeps json_escaped from ever escaping a
    // stored name.
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    // Invalid sequences decode to U+FFFD and do not survive the round trip.
    const QByteArray bytes = QByteArray::fromStdString(name);
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

fs::path StoredVersion::profile_path() const
{
    fs::path p = path;
    // For example, ".../3-<sha>.zip" becomes ".../3-<sha>.profile".
    return p.replace_extension(".profile");
}

std::string StoredVersion::version() const
{
    // For example, number 7 gives "7-" followed by the first 12 hex characters of the hash; open()
    // compares clients' version strings against this.
    return std::to_string(number) + "-" + sha256.substr(0, 12);
}

std::string StoredVersion::updated_at() const
{
    // The result is in UTC to whole seconds, and the milliseconds are dropped.
    const std::time_t seconds = std::time_t(updated_ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string StoredVersion::json() const
{
    // Dates, digits and hex need no escaping; the profile name does.
    std::string doc = "{\"updated_at\": \"" + updated_at() + "\", \"size\": " + std::to_string(size) +
                      ", \"version\": \"" + version() + "\", \"sha256\": \"" + sha256 + "\"";
    if (!profile.empty())
        doc += ", \"profile\": \"" + json_escaped(profile) + "\"";
    return doc + "}";
}

std::string file_sha256(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An empty result means the file could not be opened or read, and callers treat it as "no
    // hash".
    if (fd < 0)
        return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(256 * 1024);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried instead of being treated as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        EVP_DigestUpdate(ctx, buffer.data(), std::size_t(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    // The context is finalized and freed even after a read error, and only then is the failure
    // reported.
    if (!ok)
        return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // Each digest byte becomes two lowercase hex digits, high nibble first, giving 64
        // characters for SHA-256.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

ArchiveStore::ArchiveStore(fs::path data_dir, Limits limits)
    : data_dir_(fs::absolute(std::move(data_dir))), incoming_dir_(data_dir_ / ".incoming"), limits_(limits)
{
    // keep_versions is at least 1, so keep_versions - 1, used as the prune start, never wraps.
    if (limits_.keep_versions < 1)
        limits_.keep_versions = 1;
}

void ArchiveStore::prepare()
{
    const std::lock_guard lock(mutex_);
    make_private_folder(data_dir_);
    // Uploads a killed service left behind never became versions.
    std::error_code ec;
    // Removal errors here are ignored; make_private_folder then recreates the folder empty.
    fs::remove_all(incoming_dir_, ec);
    make_private_folder(incoming_dir_);

    for (const fs::directory_entry& token_dir : fs::directory_iterator(data_dir_)) {
        const std::string name = token_dir.path().filename().string();
        // Regular files at the top level are narrowed to 0600, and only folders named by 64 hex
        // characters are walked as token folders.
        if (token_dir.is_regular_file()) {
            fs::permissions(token_dir.path(), kFileMode, fs::perm_options::replace, ec);  // the token list
            continue;
        }
        if (!token_dir.is_directory() || !is_hex(name, 64))
            continue;
        fs::permissions(token_dir.path(), kFolderMode, fs::perm_options::replace, ec);
        for (const fs::directory_entry& entry : fs::directory_iterator(token_dir.path())) {
            const fs::path path = entry.path();
            // Subfolders of a token folder are id folders; they and the regular files in them are
            // narrowed.
            if (entry.is_directory()) {
                fs::permissions(path, kFolderMode, fs::perm_options::replace, ec);
                for (const fs::directory_entry& file : fs::directory_iterator(path))
                    if (file.is_regular_file())
                        fs::permissions(file.path(), kFileMode, fs::perm_options::replace, ec);
                continue;
            }
            // An archive of the single-version layout becomes version 1 of its id.
            if (!entry.is_regular_file() || path.extension() != ".zip")
                continue;
            // <token>/<id>.zip moves to <token>/<id>/1-<sha>.zip. This is skipped when hashing
            // fails or the id folder already exists, so no stored version is overwritten.
            const fs::path folder = path.parent_path() / path.stem();
            const std::string sha = file_sha256(path);
            if (sha.empty() || fs::exists(folder))
                continue;
            make_private_folder(folder);
            fs::permissions(path, kFileMode, fs::perm_options::replace, ec);
            fs::rename(path, folder / ("1-" + sha + ".zip"));
            // Both the new folder and the token folder are flushed, so the move survives a power
            // cut.
            sync_folder(folder);
            sync_folder(path.parent_path());
        }
    }
}

int ArchiveStore::create_incoming(fs::path& path) const
{
    std::string pattern = (incoming_dir_ / "upload-XXXXXX").string();
    // mkostemp replaces the XXXXXX with a unique suffix; the caller receives the path and must
    // close the returned descriptor.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        fail("cannot create an upload file in", incoming_dir_);
    ::fchmod(fd, 0600);
    path = pattern;
    return fd;
}

std::vector<StoredVersion> ArchiveStore::list_locked(const fs::path& folder) const
{
    std::vector<StoredVersion> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A missing folder means an empty list; any other read error throws.
    if (ec == std::errc::no_such_file_or_directory)
        return out;  // nothing stored yet
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        if (auto v = parse_entry(*it))
            out.push_back(std::move(*v));
    if (ec)
        throw std::runtime_error("cannot read " + folder.string() + ": " + ec.message());
    // The list is ordered newest first by number, so front() is always the current version.
    std::sort(out.begin(), out.end(), [](const StoredVersion& a, const StoredVersion& b) { return a.number > b.number; });
    return out;
}

std::uint64_t ArchiveStore::token_bytes_locked(const fs::path& token_folder) const
{
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(token_folder, ec);
    if (ec == std::errc::no_such_file_or_directory)
        return 0;
    // Only parsed versions inside id folders are summed, so profile files and stray files do not
    // count toward the quota.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        if (it->is_directory())
            for (const StoredVersion& v : list_locked(it->path()))
                total += v.size;
    if (ec)
        throw std::runtime_error("cannot read " + token_folder.string() + ": " + ec.message());
    return total;
}

bool ArchiveStore::reserve(const std::string& token_hash, const std::string& id, std::uint64_t bytes)
{
    // A quota of 0 means no limit, so nothing is tracked.
    if (limits_.quota == 0)
        return true;
    const std::lock_guard lock(mutex_);
    const std::vector<StoredVersion> existing = list_locked(data_dir_ / token_hash / id);
    std::uint64_t pruned = 0;
    for (std::size_t i = std::size_t(limits_.keep_versions - 1); i < existing.size(); ++i)
        pruned += existing[i].size;
    // operator[] inserts a zero entry, which is erased again on refusal when it holds nothing, so
    // refused tokens do not pile up.
    std::uint64_t& held = reserved_[token_hash];
    // The versions a publish would prune are left out of the count. For example, with quota 100,
    // 60 bytes stored of which 20 would be pruned, 30 held and 15 requested, 40+30+15 = 85 fits,
    // and held becomes 45.
    const std::uint64_t kept = token_bytes_locked(data_dir_ / token_hash) - pruned;
    if (kept + held + bytes > limits_.quota) {
        if (held == 0)
            reserved_.erase(token_hash);
        return false;
    }
    held += bytes;
    return true;
}

void ArchiveStore::release(const std::string& token_hash, std::uint64_t bytes)
{
    if (limits_.quota == 0)
        return;
    const std::lock_guard lock(mutex_);
    const auto it = reserved_.find(token_hash);
    if (it == reserved_.end())
        return;
    // The subtraction is clamped at zero, so releasing more than was reserved cannot wrap the
    // count.
    it->second -= std::min(it->second, bytes);
    if (it->second == 0)
        reserved_.erase(it);
}

std::vector<StoredVersion> ArchiveStore::versions(const std::string& token_hash, const std::string& id) const
{
    std::vector<StoredVersion> all;
    {
        const std::lock_guard lock(mutex_);
        all = list_locked(data_dir_ / token_hash / id);
    }
    // A name read after a prune is simply missing, like the version itself.
    for (StoredVersion& v : all)
        with_profile(v);
    return all;
}

std::optional<StoredVersion> ArchiveStore::newest(const std::string& token_hash, const std::string& id) const
{
    std::optional<StoredVersion> found;
    {
        const std::lock_guard lock(mutex_);
        std::vector<StoredVersion> all = list_locked(data_dir_ / token_hash / id);
        if (all.empty())
            return std::nullopt;
        found = all.front();
    }
    with_profile(*found);
    return found;
}

int ArchiveStore::open(const std::string& token_hash, const std::string& id, const std::string& version,
                       StoredVersion& found) const
{
    const std::lock_guard lock(mutex_);
    // With an empty `version` the first entry, which is the newest, is opened. `found` is set only
    // when the open succeeds, and the caller closes the descriptor. A result of -1 means no match
    // or a failed open.
    for (const StoredVersion& v : list_locked(data_dir_ / token_hash / id)) {
        if (!version.empty() && v.version() != version)
            continue;
        const int fd = ::open(v.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            found = v;
        return fd;
    }
    return -1;
}

ArchiveStore::PublishResult ArchiveStore::publish(const std::string& token_hash, const std::string& id,
                                                  const fs::path& incoming, const std::string& sha256,
                                                  std::uint64_t size, const Condition& condition,
                                                  const std::string& profile)
{
    PublishResult result;
    std::error_code ec;
    // The name goes to disk (and is flushed) before the lock is taken, like
    // the archive; under the lock it is renamed into place just before it.
    struct NameFile {
        fs::path path;
        // The destructor unlinks the temporary name file on every early return or throw, unless
        // the path was cleared after the rename.
        ~NameFile()
        {
            if (!path.empty())
                ::unlink(path.c_str());
        }
    } name_file;
    if (!profile.empty()) {
        const int fd = create_incoming(name_file.path);
        // Both the write and the fsync must succeed; otherwise the upload file is removed as well
        // and fail() throws.
        const bool written = ::write(fd, profile.data(), profile.size()) == ssize_t(profile.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written) {
            fs::remove(incoming, ec);
            fail("cannot write the profile name to", name_file.path);
        }
    }

    std::unique_lock lock(mutex_);
    const fs::path token_folder = data_dir_ / token_hash;
    const fs::path folder = token_folder / id;
    std::vector<StoredVersion> existing = list_locked(folder);
    // This points into `existing`, which is not changed later, so the pointer stays valid.
    const StoredVersion* newest = existing.empty() ? nullptr : &existing.front();

    bool condition_holds = true;
    switch (condition.kind) {
    case Condition::Kind::None:
        break;
    case Condition::Kind::Version:
        condition_holds = newest && newest->version() == condition.version;
        break;
    // AnyStored asks only that some version exists, whatever its number.
    case Condition::Kind::AnyStored:
        condition_holds = newest != nullptr;
        break;
    case Condition::Kind::NothingStored:
        condition_holds = newest == nullptr;
        break;
    }
    if (!condition_holds) {
        if (newest) {
            result.current = *newest;
            with_profile(*result.current);
        }
        result.outcome = Outcome::ConditionFailed;
        // The temporary name file, if any, goes away with name_file when this returns.
        fs::remove(incoming, ec);
        return result;
    }

    // What stays once the new one is in and the oldest beyond the limit are gone.
    const std::size_t keep_old = std::size_t(limits_.keep_versions - 1);
    if (limits_.quota > 0) {
        std::uint64_t pruned = 0;
        for (std::size_t i = keep_old; i < existing.size(); ++i)
            pruned += existing[i].size;
        // This mirrors reserve() without the held bytes. For example, quota 100, 80 bytes stored,
        // 30 of them to be pruned, and a 40-byte upload give 90, which is allowed.
        const std::uint64_t after = token_bytes_locked(token_folder) - pruned + size;
        if (after > limits_.quota) {
            result.outcome = Outcome::QuotaExceeded;
            fs::remove(incoming, ec);
            return result;
        }
    }

    make_private_folder(token_folder);
    make_private_folder(folder);
    StoredVersion stored;
    // Numbers continue from the newest version; when nothing is stored, numbering starts again at
    // 1.
    stored.number = newest ? newest->number + 1 : 1;
    stored.sha256 = sha256;
    stored.size = size;
    stored.path = folder / (std::to_string(stored.number) + "-" + sha256 + ".zip");
    // Never the name a crash left for a version that was not stored.
    if (name_file.path.empty() ? ::unlink(stored.profile_path().c_str()) != 0 && errno != ENOENT
                               : ::rename(name_file.path.c_str(), stored.profile_path().c_str()) != 0) {
        const int error = errno;
        fs::remove(incoming, ec);
        fail("cannot store", stored.profile_path(), error);
    }
    // Cleared so that the destructor does not unlink the name file just renamed into place.
    name_file.path.clear();
    if (::rename(incoming.c_str(), stored.path.c_str()) != 0) {
        const int error = errno;
        fs::remove(incoming, ec);
        fail("cannot store", stored.path, error);
    }
    // The stored file is re-read to take its real size and modification time; if that fails, the
    // values set above remain.
    if (auto reread = parse_entry(fs::directory_entry(stored.path)))
        stored = *reread;
    stored.profile = profile;
    // For example, with keep_versions 3 and existing [5,4,3,2], versions 3 and 2 are removed along
    // with their names, leaving 6, 5 and 4.
    for (std::size_t i = keep_old; i < existing.size(); ++i) {
        fs::remove(existing[i].path, ec);
        fs::remove(existing[i].profile_path(), ec);
    }
    // The lock is released before the flush so that other calls are not held up by the disk.
    lock.unlock();
    // The rename is made durable before the push is answered, but without
    // holding every other push and pull of the service behind the disk.
    // (A new folder was flushed into its parent as it was made.)
    sync_folder(folder);
    result.stored = stored;
    return result;
}
