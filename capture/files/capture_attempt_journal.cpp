#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "capture/files/local_file_store.h"
#include "capture/recording/startup_diagnostics.h"
#include "platform/coding/errors.h"
#include "platform/coding/json.h"
#include "platform/foundation/error.h"
#include "platform/foundation/file_syscalls.h"
#include "platform/foundation/files.h"
#include "platform/log/log.h"

namespace velnor::capture {

namespace fs = std::filesystem;
namespace json = platform::coding::json;
using platform::foundation::PlatformError;
using Attempt = RecordingCaptureAttempt;
using StoreError = RecordingCaptureAttemptStoreError;

namespace {

constexpr size_t kMaxRecordBytes = 65'536;

const char* authorityRaw(Attempt::ProvisionalMicrophoneAuthority a) {
    switch (a) {
    case Attempt::ProvisionalMicrophoneAuthority::none: return "none";
    case Attempt::ProvisionalMicrophoneAuthority::standard: return "standard";
    case Attempt::ProvisionalMicrophoneAuthority::raw: return "raw";
    }
    return "none";
}

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }
std::string normal(const std::string& p) { return fs::path(p).lexically_normal().string(); }

[[noreturn]] void throwErrno(int err, const std::string& call) { throw PlatformError::posix(err, call); }

// Writes bytes to a new file and syncs it; the file must not exist.
void writeNewFileSynced(const std::string& path, const std::string& bytes) {
    const auto& calls = platform::foundation::detail::currentFileSyscalls();
    const int fd = calls.openat(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno(errno, "open");
    platform::foundation::UniqueFd owned(fd);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = calls.write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throwErrno(n < 0 ? errno : EIO, "write");
        done += size_t(n);
    }
    if (calls.fsync(fd) != 0) throwErrno(errno, "fsync");
}

void syncFolder(const std::string& folder) {
    platform::foundation::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throwErrno(errno, "open");
    if (platform::foundation::detail::currentFileSyscalls().fsync(fd.get()) != 0) throwErrno(errno, "fsync");
}

// Whether a failure says the record's content cannot be trusted (as against
// a failing read of the disk, which must not move anything).
bool isUntrustedRecord(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const StoreError& error) {
        return true;
    } catch (const platform::coding::CodingError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string rawValue(Attempt::Disposition d) { return d == Attempt::Disposition::prepared ? "prepared" : "discardPending"; }

StoreError::RecordingCaptureAttemptStoreError(Kind kind, std::string message)
    : velnor::Error(std::move(message)), kind_(kind) {}

StoreError StoreError::unsupportedVersion(int64_t v) {
    return {Kind::unsupportedVersion, "The recording capture journal version " + std::to_string(v) + " is not supported."};
}
StoreError StoreError::invalidSegmentIndex(int64_t i) {
    return {Kind::invalidSegmentIndex,
            "The recording capture journal has an invalid segment index (" + std::to_string(i) + ")."};
}
StoreError StoreError::unsafeJournalEntry(const std::string& name) {
    return {Kind::unsafeJournalEntry, "The recording capture journal entry is not a safe regular file (" + name + ")."};
}
StoreError StoreError::captureArtifactAlreadyExists(const std::string& name) {
    return {Kind::captureArtifactAlreadyExists, "A recording capture artifact already exists (" + name + ")."};
}
StoreError StoreError::preparedCaptureAttemptAlreadyPending(int64_t i) {
    return {Kind::preparedCaptureAttemptAlreadyPending,
            "Velnor must recover an earlier recording-start attempt for segment " + std::to_string(i) +
                " before recording can continue. Quit and reopen Velnor, then try again."};
}
StoreError StoreError::invalidDispositionTransition(Attempt::Disposition from, Attempt::Disposition to) {
    return {Kind::invalidDispositionTransition, "The recording capture journal cannot transition from " +
                                                    rawValue(from) + " to " + rawValue(to) + "."};
}
StoreError StoreError::simple(Kind kind) {
    switch (kind) {
    case Kind::noCaptureTracks: return {kind, "The recording capture journal does not request an audio track."};
    case Kind::invalidEchoCancellationConfiguration:
        return {kind, "The recording capture journal requests echo cancellation without both audio tracks."};
    case Kind::invalidProvisionalMicrophoneAuthority:
        return {kind, "The recording capture journal has an invalid provisional microphone authority."};
    case Kind::invalidPreparedAt: return {kind, "The recording capture journal has an invalid preparation date."};
    case Kind::journalIdentityMismatch:
        return {kind, "The recording capture journal identity does not match its storage location."};
    case Kind::journalMissingWithRetainedArtifacts:
        return {kind, "The recording capture journal is missing while its audio artifacts remain."};
    case Kind::journalMissing: return {kind, "The recording capture journal is missing."};
    default: return {kind, "The recording capture journal is not valid."};
    }
}

bool Attempt::sameIdentity(const Attempt& other) const {
    Attempt a = *this, b = other;
    a.disposition = b.disposition = Disposition::prepared;
    return a == b;
}

void Attempt::validate() const {
    if (version != kVersion) throw StoreError::unsupportedVersion(version);
    if (segmentIndex < 0) throw StoreError::invalidSegmentIndex(segmentIndex);
    const bool echo = requestedEchoCancellationMode != RecordingEchoCancellationMode::disabled;
    ProvisionalMicrophoneAuthority expected;
    if (captureMicrophone) {
        if (!echo) expected = ProvisionalMicrophoneAuthority::standard;
        else if (captureSystemAudio) expected = ProvisionalMicrophoneAuthority::raw;
        else throw StoreError::simple(StoreError::Kind::invalidEchoCancellationConfiguration);
    } else {
        if (!captureSystemAudio) throw StoreError::simple(StoreError::Kind::noCaptureTracks);
        if (echo) throw StoreError::simple(StoreError::Kind::invalidEchoCancellationConfiguration);
        expected = ProvisionalMicrophoneAuthority::none;
    }
    if (provisionalMicrophoneAuthority != expected)
        throw StoreError::simple(StoreError::Kind::invalidProvisionalMicrophoneAuthority);
    if (!std::isfinite(preparedAt.timeIntervalSinceReferenceDate()))
        throw StoreError::simple(StoreError::Kind::invalidPreparedAt);
}

std::string Attempt::encode() const {
    validate();
    json::Value o = json::Value::object();
    if (capturePipeline) o["capturePipeline"] = velnor::rawValue(*capturePipeline);
    o["version"] = version;
    o["attemptID"] = attemptID.uuidString();
    o["sessionID"] = sessionID.uuidString();
    o["segmentIndex"] = segmentIndex;
    o["preparedAt"] = int64_t(std::llround(preparedAt.timeIntervalSince1970() * 1000.0));
    o["captureMicrophone"] = captureMicrophone;
    o["captureSystemAudio"] = captureSystemAudio;
    o["requestedEchoCancellationMode"] = velnor::rawValue(requestedEchoCancellationMode);
    o["provisionalMicrophoneAuthority"] = authorityRaw(provisionalMicrophoneAuthority);
    o["disposition"] = rawValue(disposition);
    return json::write(o, json::Profile::canonical());
}

Attempt Attempt::decode(std::string_view bytes) {
    using platform::coding::DecodingError;
    const json::Value o = json::parse(bytes);
    auto fail = [](const std::string& what) -> DecodingError {
        return DecodingError(DecodingError::Kind::dataCorrupted, {}, what);
    };
    if (!o.is_object()) throw fail("a capture attempt record is an object");
    auto need = [&](const char* key) -> const json::Value& {
        auto it = o.find(key);
        if (it == o.end() || it->is_null()) throw fail(std::string("missing key ") + key);
        return *it;
    };
    auto text = [&](const char* key) {
        const auto& v = need(key);
        if (!v.is_string()) throw fail(std::string("not text: ") + key);
        return v.get<std::string>();
    };
    auto integer = [&](const char* key) {
        const auto& v = need(key);
        if (!v.is_number_integer()) throw fail(std::string("not an integer: ") + key);
        return v.get<int64_t>();
    };
    auto boolean = [&](const char* key) {
        const auto& v = need(key);
        if (!v.is_boolean()) throw fail(std::string("not a Boolean: ") + key);
        return v.get<bool>();
    };
    Attempt a;
    if (auto it = o.find("capturePipeline"); it != o.end() && !it->is_null()) {
        if (!it->is_string()) throw fail("not text: capturePipeline");
        auto p = velnor::fromRawValue<RecordingCapturePipeline>(it->get<std::string>());
        if (!p) throw fail("unknown capture pipeline");
        a.capturePipeline = *p;
    }
    a.version = integer("version");
    auto attempt = UUID::fromString(text("attemptID"));
    auto session = UUID::fromString(text("sessionID"));
    if (!attempt || !session) throw fail("not a UUID");
    a.attemptID = *attempt;
    a.sessionID = *session;
    a.segmentIndex = integer("segmentIndex");
    const auto& date = need("preparedAt");
    if (!date.is_number()) throw fail("not a number: preparedAt");
    a.preparedAt = date.is_number_integer() ? Date::fromUnixMilliseconds(date.get<int64_t>())
                                            : Date::fromUnixSeconds(date.get<double>() / 1000.0);
    a.captureMicrophone = boolean("captureMicrophone");
    a.captureSystemAudio = boolean("captureSystemAudio");
    auto mode = velnor::fromRawValue<RecordingEchoCancellationMode>(text("requestedEchoCancellationMode"));
    if (!mode) throw fail("unknown echo cancellation mode");
    a.requestedEchoCancellationMode = *mode;
    const std::string authority = text("provisionalMicrophoneAuthority");
    if (authority == "none") a.provisionalMicrophoneAuthority = ProvisionalMicrophoneAuthority::none;
    else if (authority == "standard") a.provisionalMicrophoneAuthority = ProvisionalMicrophoneAuthority::standard;
    else if (authority == "raw") a.provisionalMicrophoneAuthority = ProvisionalMicrophoneAuthority::raw;
    else throw fail("unknown microphone authority");
    const std::string disposition = text("disposition");
    if (disposition == "prepared") a.disposition = Disposition::prepared;
    else if (disposition == "discardPending") a.disposition = Disposition::discardPending;
    else throw fail("unknown disposition");
    return a;
}

bool journalOrder(const Attempt& a, const Attempt& b) {
    const double da = a.preparedAt.timeIntervalSinceReferenceDate(), db = b.preparedAt.timeIntervalSinceReferenceDate();
    if (da != db) return da < db;
    if (a.sessionID != b.sessionID) return a.sessionID.uuidString() < b.sessionID.uuidString();
    return a.attemptID.uuidString() < b.attemptID.uuidString();
}

std::string LocalFileStore::captureAttemptJournalURL(const Attempt& attempt) const {
    attempt.validate();
    return join(sessionDirectory(attempt.sessionID), "capture-attempt-v" + std::to_string(attempt.version) + "-" +
                                                         attempt.attemptID.lowercaseString() + ".json");
}

// Steps 2-6 of reading one record file; attemptID none when loading.
std::optional<Attempt> LocalFileStore::readRecordFile(const std::string& path, const UUID& sessionID,
                                                      const std::optional<UUID>& attemptID) const {
    if (!itemExists(path)) return std::nullopt;
    const std::string name = fs::path(path).filename().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throwErrno(errno, "lstat");
    if (!S_ISREG(st.st_mode) || st.st_size < 1 || size_t(st.st_size) > kMaxRecordBytes)
        throw StoreError::unsafeJournalEntry(name);
    const auto bytes = platform::foundation::readFile(path, kMaxRecordBytes);  // no-follow
    Attempt record = Attempt::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    record.validate();
    if (record.sessionID != sessionID || (attemptID && record.attemptID != *attemptID) ||
        normal(captureAttemptJournalURL(record)) != normal(path))
        throw StoreError::simple(StoreError::Kind::journalIdentityMismatch);
    return record;
}

std::optional<Attempt> LocalFileStore::readCaptureAttempt(const std::string& path, const UUID& sessionID,
                                                          const UUID& attemptID) const {
    return readRecordFile(path, sessionID, attemptID);
}

std::vector<Attempt> LocalFileStore::loadSessionCaptureAttempts(const UUID& sessionID,
                                                                const std::string& directory) const {
    if (normal(directory) != normal(sessionDirectory(sessionID)))
        throw StoreError::simple(StoreError::Kind::journalIdentityMismatch);
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) throwErrno(ec.value(), "opendir");
    std::vector<Attempt> records;
    for (const auto& name : names) {
        if (name.empty() || name[0] == '.') continue;
        if (name.rfind("capture-attempt-", 0) != 0 || name.size() < 5 || name.substr(name.size() - 5) != ".json")
            continue;
        const std::string path = join(directory, name);
        try {
            if (auto r = readRecordFile(path, sessionID, std::nullopt)) records.push_back(*r);
        } catch (...) {
            const auto error = std::current_exception();
            if (!isUntrustedRecord(error)) throw;
            // Move the untrusted record aside (hidden, same folder, bytes kept)
            // so that it no longer blocks the session, and report it.
            std::string reason;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                reason = e.what();
            }
            const std::string aside = join(directory, ".capture-attempt-set-aside-" + UUID::random().lowercaseString() +
                                                          "-" + name.substr(0, 180));  // within one name's 255 bytes
            if (::rename(path.c_str(), aside.c_str()) != 0) std::rethrow_exception(error);
            syncFolder(directory);
            // The file name holds identifiers only; the reason is our own sentence.
            platform::log::Logger("AudioRecording")
                .error("Capture attempt record set aside: {} -> {}", platform::log::pub(name),
                       platform::log::pub(fs::path(aside).filename().string()));
            if (setAsideHandler_) setAsideHandler_({path, aside, reason});
        }
    }
    return records;
}

std::vector<Attempt> LocalFileStore::loadAllCaptureAttempts() const {
    const std::string recordings = join(rootDirectory(), "Recordings");
    if (!itemExists(recordings)) return {};
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) throwErrno(ec.value(), "opendir");
    std::vector<Attempt> all;
    std::map<std::string, bool> keys;
    for (const auto& name : names) {
        if (name.empty() || name[0] == '.' || name.size() != 36) continue;
        auto session = UUID::fromString(name);
        if (!session) continue;
        const std::string folder = join(recordings, name);
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) throwErrno(errno, "lstat");
        if (!S_ISDIR(st.st_mode)) throw StoreError::unsafeJournalEntry(name);
        for (auto& r : loadSessionCaptureAttempts(*session, folder)) {
            const std::string key = r.sessionID.lowercaseString() + ":" + r.attemptID.lowercaseString();
            if (keys.count(key)) throw StoreError::simple(StoreError::Kind::journalIdentityMismatch);
            keys[key] = true;
            all.push_back(r);
        }
    }
    std::sort(all.begin(), all.end(), journalOrder);
    return all;
}

void LocalFileStore::writeCaptureAttempt(const Attempt& attempt, const std::string& path) const {
    const std::string bytes = attempt.encode();
    const std::string folder = fs::path(path).parent_path().string();
    const std::string temp = join(folder, ".capture-attempt-write-" + UUID::random().lowercaseString() + ".tmp");
    try {
        writeNewFileSynced(temp, bytes);
        syncFolder(folder);
    } catch (...) {
        removeItemIfExists(temp);
        throw;
    }
    // link() never replaces the target: the publishing move fails instead.
    if (::link(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        removeItemIfExists(temp);
        if (itemExists(path)) throw StoreError::captureArtifactAlreadyExists(fs::path(path).filename().string());
        throwErrno(err, "link");
    }
    removeItemIfExists(temp);
    syncFolder(folder);
}

PreparedRecordingCaptureAttempt LocalFileStore::prepareCaptureAttempt(const UUID& sessionID, int64_t segmentIndex,
                                                                      const UUID& attemptID, Date preparedAt,
                                                                      bool captureMicrophone, bool captureSystemAudio,
                                                                      RecordingEchoCancellationMode mode,
                                                                      RecordingCapturePipeline pipeline) const {
    Attempt a;
    a.version = Attempt::kVersion;
    a.sessionID = sessionID;
    a.attemptID = attemptID;
    a.segmentIndex = segmentIndex;
    const double ms = std::round(preparedAt.timeIntervalSince1970() * 1000.0);  // halves away from zero
    a.preparedAt = std::isfinite(ms) ? Date::fromUnixMilliseconds(int64_t(ms)) : preparedAt;
    a.captureMicrophone = captureMicrophone;
    a.captureSystemAudio = captureSystemAudio;
    a.requestedEchoCancellationMode = mode;
    if (pipeline != RecordingCapturePipeline::legacy) a.capturePipeline = pipeline;
    a.provisionalMicrophoneAuthority = !captureMicrophone ? Attempt::ProvisionalMicrophoneAuthority::none
                                       : mode == RecordingEchoCancellationMode::disabled
                                           ? Attempt::ProvisionalMicrophoneAuthority::standard
                                           : Attempt::ProvisionalMicrophoneAuthority::raw;
    a.disposition = Attempt::Disposition::prepared;
    a.validate();

    std::string folder;
    std::error_code ec;
    try {
        folder = sessionDirectory(sessionID);
    } catch (const platform::foundation::PlatformError& e) {
        ec = std::error_code(int(e.code()), std::generic_category());
    }
    if (!ec) fs::create_directories(folder, ec);
    // A recordings folder that cannot be written (read-only, full): the
    // user is told in the start error's words, not the system call's.
    if (ec) {
        platform::log::Logger("AudioRecording").error("Recording folder could not be created errno={}", ec.value());
        throw RecordingStartError(RecordingStartError::Kind::diskUnavailable);
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) throwErrno(errno, "lstat");
    if (!S_ISDIR(st.st_mode)) throw StoreError::unsafeJournalEntry(sessionID.uuidString());

    for (const auto& r : loadSessionCaptureAttempts(sessionID, folder))
        if (r.segmentIndex == segmentIndex && r.disposition == Attempt::Disposition::prepared)
            throw StoreError::preparedCaptureAttemptAlreadyPending(segmentIndex);

    const RecordingFileSet files = recordingFileSet(a);
    const std::string recordPath = captureAttemptJournalURL(a);
    std::vector<std::string> artifacts{files.therapistTrackURL};
    if (normal(files.rawTherapistTrackURL) != normal(files.therapistTrackURL)) artifacts.push_back(files.rawTherapistTrackURL);
    artifacts.push_back(files.clientTrackURL);
    artifacts.push_back(recordPath);
    for (const auto& p : artifacts)
        if (itemExists(p)) throw StoreError::captureArtifactAlreadyExists(fs::path(p).filename().string());

    writeCaptureAttempt(a, recordPath);
    return {a, files};
}

Attempt LocalFileStore::transitionCaptureAttempt(const Attempt& attempt, Attempt::Disposition target,
                                                 const std::set<Attempt::Disposition>& from) const {
    attempt.validate();
    const std::string path = captureAttemptJournalURL(attempt);
    auto stored = readRecordFile(path, attempt.sessionID, attempt.attemptID);
    if (!stored) throw StoreError::simple(StoreError::Kind::journalMissing);
    if (!stored->sameIdentity(attempt)) throw StoreError::simple(StoreError::Kind::journalIdentityMismatch);
    if (!from.count(stored->disposition)) throw StoreError::invalidDispositionTransition(stored->disposition, target);
    if (stored->disposition == target) return *stored;
    Attempt changed = *stored;
    changed.disposition = target;
    platform::foundation::atomicReplaceFile(path, changed.encode());  // temp, fsync, rename, folder fsync
    return changed;
}

void LocalFileStore::rollBackCaptureAttempt(const Attempt& attempt) const {
    attempt.validate();
    const std::string path = captureAttemptJournalURL(attempt);
    auto stored = readRecordFile(path, attempt.sessionID, attempt.attemptID);
    auto artifactsOf = [&](const Attempt& a) {
        const RecordingFileSet f = recordingFileSet(a);
        std::vector<std::string> list{f.therapistTrackURL};
        if (normal(f.rawTherapistTrackURL) != normal(f.therapistTrackURL)) list.push_back(f.rawTherapistTrackURL);
        list.push_back(f.clientTrackURL);
        return list;
    };
    if (!stored) {
        for (const auto& p : artifactsOf(attempt))
            if (itemExists(p)) throw StoreError::simple(StoreError::Kind::journalMissingWithRetainedArtifacts);
        return;
    }
    if (!stored->sameIdentity(attempt)) throw StoreError::simple(StoreError::Kind::journalIdentityMismatch);
    const Attempt changed = transitionCaptureAttempt(
        attempt, Attempt::Disposition::discardPending, {Attempt::Disposition::prepared, Attempt::Disposition::discardPending});
    std::optional<PlatformError> firstFailure;
    for (const auto& p : artifactsOf(changed)) {
        if (!itemExists(p)) continue;
        std::error_code ec;
        fs::remove_all(p, ec);
        if (ec && !firstFailure) firstFailure = PlatformError::posix(ec.value(), "remove");
    }
    if (firstFailure) throw *firstFailure;
    if (itemExists(path)) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) throwErrno(ec.value(), "remove");
    }
    removeDirectoryIfEmpty(sessionDirectory(attempt.sessionID));
}

void LocalFileStore::removeCaptureAttempt(const Attempt& attempt) const {
    attempt.validate();
    const std::string path = captureAttemptJournalURL(attempt);
    auto stored = readRecordFile(path, attempt.sessionID, attempt.attemptID);
    if (!stored) return;
    if (!stored->sameIdentity(attempt)) throw StoreError::simple(StoreError::Kind::journalIdentityMismatch);
    if (stored->disposition == Attempt::Disposition::discardPending)
        throw StoreError::invalidDispositionTransition(Attempt::Disposition::discardPending,
                                                       Attempt::Disposition::discardPending);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throwErrno(ec.value(), "remove");
}

}  // namespace velnor::capture
