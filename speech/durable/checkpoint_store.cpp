#include "speech/durable/checkpoint_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "platform/coding/json.h"
#include "platform/foundation/file_syscalls.h"
#include "platform/foundation/files.h"

namespace velnor {

namespace json = platform::coding::json;
using platform::coding::DecodingError;
using platform::foundation::PlatformError;
using Value = json::Value;

namespace {

// A whole-session checkpoint holds every token of every range.
constexpr size_t kMaximumCheckpointBytes = size_t(1) << 30;

// Milliseconds since 1970 to the microsecond, so that a stored value reads
// back and writes again as the same text.
Value encodeDate(Date d) { return Value(std::round(d.timeIntervalSince1970() * 1e6) / 1e3); }

[[noreturn]] void fail(DecodingError::Kind kind, const std::string& path, const std::string& detail) {
    throw DecodingError(kind, path, detail);
}

const Value& required(const Value& object, const char* key, const std::string& path) {
    if (!object.is_object()) fail(DecodingError::Kind::typeMismatch, path, "expected an object");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        fail(DecodingError::Kind::keyNotFound, path + "." + key, std::string("no value for key \"") + key + "\"");
    return *it;
}

const Value* optionalKey(const Value& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

template <class T>
T as(const Value& j, const std::string& path) {
    try {
        return json::fromJSON<T>(j);
    } catch (const DecodingError& e) {
        throw e.under(path);
    }
}

Date decodeDate(const Value& j, const std::string& path) {
    if (!j.is_number()) fail(DecodingError::Kind::typeMismatch, path, "expected milliseconds since 1970");
    const double ms = j.get<double>();
    if (!std::isfinite(ms)) fail(DecodingError::Kind::dataCorrupted, path, "not a finite date");
    return Date::fromUnixSeconds(ms / 1000.0);
}

template <class E, size_t N>
E decodeEnum(const Value& j, const std::string& path, const E (&cases)[N]) {
    if (!j.is_string()) fail(DecodingError::Kind::typeMismatch, path, "expected a string");
    const auto& raw = j.get_ref<const std::string&>();
    for (E c : cases)
        if (rawValue(c) == raw) return c;
    fail(DecodingError::Kind::unknownRawValue, path, "unknown raw value \"" + raw + "\"");
}

template <class T>
T field(const Value& object, const char* key, const std::string& path) {
    return as<T>(required(object, key, path), path + "." + key);
}

// Records

Value encodeProfile(const TranscriptionPipelineProfile& p) {
    Value o = Value::object();
    o["id"] = p.id;
    o["modelID"] = p.modelID;
    o["canonicalSampleRateHz"] = p.canonicalSampleRateHz;
    o["chunkFrameCount"] = p.chunkFrameCount;
    o["overlapFrameCount"] = p.overlapFrameCount;
    o["minimumAdvanceFrameCount"] = p.minimumAdvanceFrameCount;
    if (p.silenceCompactionPolicy) o["silenceCompactionPolicy"] = rawValue(*p.silenceCompactionPolicy);
    return o;
}

TranscriptionPipelineProfile decodeProfile(const Value& o, const std::string& path) {
    TranscriptionPipelineProfile p;
    p.id = field<std::string>(o, "id", path);
    p.modelID = field<std::string>(o, "modelID", path);
    p.canonicalSampleRateHz = field<int64_t>(o, "canonicalSampleRateHz", path);
    p.chunkFrameCount = field<int64_t>(o, "chunkFrameCount", path);
    p.overlapFrameCount = field<int64_t>(o, "overlapFrameCount", path);
    p.minimumAdvanceFrameCount = field<int64_t>(o, "minimumAdvanceFrameCount", path);
    if (const Value* v = optionalKey(o, "silenceCompactionPolicy"))
        p.silenceCompactionPolicy = as<SilenceCompactionPolicy>(*v, path + ".silenceCompactionPolicy");
    return p;
}

constexpr TranscriptionRangeMicEnergyPolicy kMicPolicies[] = {TranscriptionRangeMicEnergyPolicy::enabled,
                                                              TranscriptionRangeMicEnergyPolicy::disabled};
constexpr TranscriptionTrackCaptureState kCaptureStates[] = {TranscriptionTrackCaptureState::capturing,
                                                             TranscriptionTrackCaptureState::sealed};
constexpr TranscriptionRangeJobStatus kStatuses[] = {
    TranscriptionRangeJobStatus::pending, TranscriptionRangeJobStatus::running, TranscriptionRangeJobStatus::succeeded,
    TranscriptionRangeJobStatus::blocked};
constexpr TranscriptionRunCheckpointState kRunStates[] = {
    TranscriptionRunCheckpointState::open, TranscriptionRunCheckpointState::sealed,
    TranscriptionRunCheckpointState::ready, TranscriptionRunCheckpointState::blocked,
    TranscriptionRunCheckpointState::consumed};
constexpr SessionRecordingMode kModes[] = {SessionRecordingMode::remote, SessionRecordingMode::inPerson,
                                           SessionRecordingMode::dictation};
constexpr TranscriptionRangeJobFailureCategory kCategories[] = {
    TranscriptionRangeJobFailureCategory::interrupted, TranscriptionRangeJobFailureCategory::resource,
    TranscriptionRangeJobFailureCategory::inference,   TranscriptionRangeJobFailureCategory::sourceAudio,
    TranscriptionRangeJobFailureCategory::checkpoint,  TranscriptionRangeJobFailureCategory::unknown};

Value encodeRange(const TranscriptionFrameRange& r) {
    Value o = Value::object();
    o["startFrame"] = r.startFrame;
    o["endFrame"] = r.endFrame;
    return o;
}

TranscriptionFrameRange decodeRange(const Value& o, const std::string& path) {
    return {field<int64_t>(o, "startFrame", path), field<int64_t>(o, "endFrame", path)};
}

// The track's source, as a track descriptor and a range job's metadata
// both store it, in this key order.
template <class Track>
void encodeTrackSource(Value& o, const Track& t) {
    o["segmentIndex"] = t.segmentIndex;
    o["sourceTrack"] = rawValue(t.sourceTrack);
    o["speaker"] = rawValue(t.speaker);
    o["sourceAudioPath"] = t.sourceAudioPath;
    o["sourceFileIdentity"] = t.sourceFileIdentity;
    o["sourceSampleRateHz"] = t.sourceSampleRateHz;
}

template <class Track>
void decodeTrackSource(const Value& o, const std::string& path, Track& t) {
    t.segmentIndex = field<int64_t>(o, "segmentIndex", path);
    t.sourceTrack = field<AudioTrackKind>(o, "sourceTrack", path);
    t.speaker = field<TranscriptSpeaker>(o, "speaker", path);
    t.sourceAudioPath = field<std::string>(o, "sourceAudioPath", path);
    t.sourceFileIdentity = field<std::string>(o, "sourceFileIdentity", path);
    t.sourceSampleRateHz = field<int64_t>(o, "sourceSampleRateHz", path);
}

TranscriptionRangeMicEnergyPolicy decodeMicPolicy(const Value& o, const std::string& path) {
    return decodeEnum(required(o, "micEnergyPolicy", path), path + ".micEnergyPolicy", kMicPolicies);
}

Value encodeDescriptor(const TranscriptionTrackDescriptor& d) {
    Value o = Value::object();
    encodeTrackSource(o, d);
    o["micEnergyPolicy"] = rawValue(d.micEnergyPolicy);
    return o;
}

TranscriptionTrackDescriptor decodeDescriptor(const Value& o, const std::string& path) {
    TranscriptionTrackDescriptor d;
    decodeTrackSource(o, path, d);
    d.micEnergyPolicy = decodeMicPolicy(o, path);
    return d;
}

Value encodeMetadata(const TranscriptionRangeJobMetadata& m) {
    Value o = Value::object();
    o["sessionID"] = m.sessionID.uuidString();
    o["runID"] = m.runID.uuidString();
    encodeTrackSource(o, m);
    o["range"] = encodeRange(m.range);
    o["profileID"] = m.profileID;
    o["profileDigest"] = m.profileDigest;
    o["modelID"] = m.modelID;
    o["micEnergyPolicy"] = rawValue(m.micEnergyPolicy);
    return o;
}

TranscriptionRangeJobMetadata decodeMetadata(const Value& o, const std::string& path) {
    TranscriptionRangeJobMetadata m;
    m.sessionID = field<UUID>(o, "sessionID", path);
    m.runID = field<UUID>(o, "runID", path);
    decodeTrackSource(o, path, m);
    m.range = decodeRange(required(o, "range", path), path + ".range");
    m.profileID = field<std::string>(o, "profileID", path);
    m.profileDigest = field<std::string>(o, "profileDigest", path);
    m.modelID = field<std::string>(o, "modelID", path);
    m.micEnergyPolicy = decodeMicPolicy(o, path);
    return m;
}

Value encodeResult(const TranscriptionRangeResult& r) {
    Value o = Value::object();
    o["segments"] = json::toJSON(r.segments);
    o["tokens"] = json::toJSON(r.tokens);
    o["executionSeconds"] = r.executionSeconds;
    if (r.vocabularyProposals) o["vocabularyProposals"] = json::toJSON(*r.vocabularyProposals);
    if (r.vocabularyOutcome) o["vocabularyOutcome"] = rawValue(*r.vocabularyOutcome);
    if (r.vocabularyExecutionSeconds) o["vocabularyExecutionSeconds"] = *r.vocabularyExecutionSeconds;
    return o;
}

TranscriptionRangeResult decodeResult(const Value& o, const std::string& path) {
    TranscriptionRangeResult r;
    r.segments = field<std::vector<TranscriptSegment>>(o, "segments", path);
    r.tokens = field<std::vector<TranscriptToken>>(o, "tokens", path);
    r.executionSeconds = field<double>(o, "executionSeconds", path);
    if (const Value* v = optionalKey(o, "vocabularyProposals"))
        r.vocabularyProposals = as<std::vector<VocabularyCorrectionProposal>>(*v, path + ".vocabularyProposals");
    if (const Value* v = optionalKey(o, "vocabularyOutcome"))
        r.vocabularyOutcome = as<VocabularyRangeOutcome>(*v, path + ".vocabularyOutcome");
    if (const Value* v = optionalKey(o, "vocabularyExecutionSeconds"))
        r.vocabularyExecutionSeconds = as<double>(*v, path + ".vocabularyExecutionSeconds");
    return r;
}

Value encodeJob(const TranscriptionRangeJob& j) {
    Value o = Value::object();
    o["id"] = j.id;
    o["metadata"] = encodeMetadata(j.metadata);
    o["createdAt"] = encodeDate(j.createdAt);
    o["updatedAt"] = encodeDate(j.updatedAt);
    o["status"] = rawValue(j.status);
    o["attemptCount"] = j.attemptCount;
    if (j.retryCycleStartAttemptCount) o["retryCycleStartAttemptCount"] = *j.retryCycleStartAttemptCount;
    if (j.activeAttemptID) o["activeAttemptID"] = j.activeAttemptID->uuidString();
    if (j.activeAttemptStartedAt) o["activeAttemptStartedAt"] = encodeDate(*j.activeAttemptStartedAt);
    if (j.nextAttemptAt) o["nextAttemptAt"] = encodeDate(*j.nextAttemptAt);
    if (j.lastFailure) {
        Value f = Value::object();
        f["category"] = rawValue(j.lastFailure->category);
        f["message"] = j.lastFailure->message;
        f["occurredAt"] = encodeDate(j.lastFailure->occurredAt);
        f["isRetryable"] = j.lastFailure->isRetryable;
        o["lastFailure"] = std::move(f);
    }
    if (j.result) o["result"] = encodeResult(*j.result);
    if (j.intermediateASR) o["intermediateASR"] = encodeResult(*j.intermediateASR);
    if (j.silenceCompactionMap) o["silenceCompactionMap"] = json::toJSON(*j.silenceCompactionMap);
    return o;
}

TranscriptionRangeJob decodeJob(const Value& o, const std::string& path) {
    TranscriptionRangeJob j;
    j.id = field<std::string>(o, "id", path);
    j.metadata = decodeMetadata(required(o, "metadata", path), path + ".metadata");
    j.createdAt = decodeDate(required(o, "createdAt", path), path + ".createdAt");
    j.updatedAt = decodeDate(required(o, "updatedAt", path), path + ".updatedAt");
    j.status = decodeEnum(required(o, "status", path), path + ".status", kStatuses);
    j.attemptCount = field<int64_t>(o, "attemptCount", path);
    if (const Value* v = optionalKey(o, "retryCycleStartAttemptCount"))
        j.retryCycleStartAttemptCount = as<int64_t>(*v, path + ".retryCycleStartAttemptCount");
    if (const Value* v = optionalKey(o, "activeAttemptID")) j.activeAttemptID = as<UUID>(*v, path + ".activeAttemptID");
    if (const Value* v = optionalKey(o, "activeAttemptStartedAt"))
        j.activeAttemptStartedAt = decodeDate(*v, path + ".activeAttemptStartedAt");
    if (const Value* v = optionalKey(o, "nextAttemptAt")) j.nextAttemptAt = decodeDate(*v, path + ".nextAttemptAt");
    if (const Value* v = optionalKey(o, "lastFailure")) {
        const std::string p = path + ".lastFailure";
        TranscriptionRangeJobFailure f;
        f.category = decodeEnum(required(*v, "category", p), p + ".category", kCategories);
        f.message = field<std::string>(*v, "message", p);
        f.occurredAt = decodeDate(required(*v, "occurredAt", p), p + ".occurredAt");
        f.isRetryable = field<bool>(*v, "isRetryable", p);
        j.lastFailure = std::move(f);
    }
    if (const Value* v = optionalKey(o, "result")) j.result = decodeResult(*v, path + ".result");
    if (const Value* v = optionalKey(o, "intermediateASR")) j.intermediateASR = decodeResult(*v, path + ".intermediateASR");
    if (const Value* v = optionalKey(o, "silenceCompactionMap"))
        j.silenceCompactionMap = as<SilenceCompactionMap>(*v, path + ".silenceCompactionMap");
    return j;
}

Value encodeTrack(const TranscriptionTrackCheckpoint& t) {
    Value o = Value::object();
    o["descriptor"] = encodeDescriptor(t.descriptor);
    o["captureState"] = rawValue(t.captureState);
    o["committedFrameCount"] = t.committedFrameCount;
    if (t.sealedFrameCount) o["sealedFrameCount"] = *t.sealedFrameCount;
    Value jobs = Value::array();
    for (const auto& job : t.jobs) jobs.push_back(encodeJob(job));
    o["jobs"] = std::move(jobs);
    return o;
}

TranscriptionTrackCheckpoint decodeTrack(const Value& o, const std::string& path) {
    TranscriptionTrackCheckpoint t;
    t.descriptor = decodeDescriptor(required(o, "descriptor", path), path + ".descriptor");
    t.captureState = decodeEnum(required(o, "captureState", path), path + ".captureState", kCaptureStates);
    t.committedFrameCount = field<int64_t>(o, "committedFrameCount", path);
    if (const Value* v = optionalKey(o, "sealedFrameCount")) t.sealedFrameCount = as<int64_t>(*v, path + ".sealedFrameCount");
    const Value& jobs = required(o, "jobs", path);
    if (!jobs.is_array()) fail(DecodingError::Kind::typeMismatch, path + ".jobs", "expected an array");
    for (size_t i = 0; i < jobs.size(); ++i)
        t.jobs.push_back(decodeJob(jobs[i], path + ".jobs[" + std::to_string(i) + "]"));
    return t;
}

}  // namespace

std::string encodeTranscriptionCheckpoint(const TranscriptionRunCheckpoint& c) {
    Value o = Value::object();
    o["schemaVersion"] = c.schemaVersion;
    o["sessionID"] = c.sessionID.uuidString();
    o["runID"] = c.runID.uuidString();
    o["recordingMode"] = rawValue(c.recordingMode);
    o["profile"] = encodeProfile(c.profile);
    o["createdAt"] = encodeDate(c.createdAt);
    o["updatedAt"] = encodeDate(c.updatedAt);
    o["state"] = rawValue(c.state);
    Value tracks = Value::array();
    for (const auto& t : c.tracks) tracks.push_back(encodeTrack(t));
    o["tracks"] = std::move(tracks);
    if (c.vocabularyPolicyDigest) o["vocabularyPolicyDigest"] = *c.vocabularyPolicyDigest;
    if (c.vocabularyDisabledAfterFailure) o["vocabularyDisabledAfterFailure"] = *c.vocabularyDisabledAfterFailure;
    return json::write(o, json::Profile::canonical());
}

TranscriptionRunCheckpoint decodeTranscriptionCheckpoint(std::string_view bytes) {
    const Value o = json::parse(bytes);
    const std::string path = "";
    TranscriptionRunCheckpoint c;
    c.schemaVersion = field<int64_t>(o, "schemaVersion", path);
    c.sessionID = field<UUID>(o, "sessionID", path);
    c.runID = field<UUID>(o, "runID", path);
    c.recordingMode = decodeEnum(required(o, "recordingMode", path), "recordingMode", kModes);
    c.profile = decodeProfile(required(o, "profile", path), "profile");
    c.createdAt = decodeDate(required(o, "createdAt", path), "createdAt");
    c.updatedAt = decodeDate(required(o, "updatedAt", path), "updatedAt");
    c.state = decodeEnum(required(o, "state", path), "state", kRunStates);
    const Value& tracks = required(o, "tracks", path);
    if (!tracks.is_array()) fail(DecodingError::Kind::typeMismatch, "tracks", "expected an array");
    for (size_t i = 0; i < tracks.size(); ++i)
        c.tracks.push_back(decodeTrack(tracks[i], "tracks[" + std::to_string(i) + "]"));
    if (const Value* v = optionalKey(o, "vocabularyPolicyDigest"))
        c.vocabularyPolicyDigest = as<std::string>(*v, "vocabularyPolicyDigest");
    if (const Value* v = optionalKey(o, "vocabularyDisabledAfterFailure"))
        c.vocabularyDisabledAfterFailure = as<bool>(*v, "vocabularyDisabledAfterFailure");
    return c;
}

// Store

TranscriptionCheckpointWriteFailure::TranscriptionCheckpointWriteFailure(const PlatformError& underlying)
    : Error(underlying.what()), underlying_(std::make_shared<PlatformError>(underlying)) {}

TranscriptionCheckpointStore::TranscriptionCheckpointStore(std::string directoryURL, BytesWrittenCounter bytesWritten)
    : directory_(std::filesystem::path(std::move(directoryURL)).lexically_normal().string()),
      bytesWritten_(std::move(bytesWritten)) {
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
}

std::string TranscriptionCheckpointStore::checkpointURL(const UUID& sessionID) const {
    return directory_ + "/" + sessionID.lowercaseString() + kFileSuffix;
}

namespace {
bool fileExists(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw PlatformError::posix(errno, "lstat");
}
}  // namespace

std::optional<TranscriptionRunCheckpoint> TranscriptionCheckpointStore::load(const UUID& sessionID) const {
    const std::string path = checkpointURL(sessionID);
    if (!fileExists(path)) return std::nullopt;
    const auto bytes = platform::foundation::readFile(path, kMaximumCheckpointBytes);
    auto checkpoint =
        decodeTranscriptionCheckpoint(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (checkpoint.sessionID != sessionID)
        throw DurableTranscriptionError::checkpointSessionMismatch(sessionID, checkpoint.sessionID);
    checkpoint.validate();
    return checkpoint;
}

void TranscriptionCheckpointStore::save(const TranscriptionRunCheckpoint& checkpoint) const {
    checkpoint.validate();
    const std::string bytes = encodeTranscriptionCheckpoint(checkpoint);
    try {
        platform::foundation::ensurePrivateDirectory(directory_);
        platform::foundation::atomicReplaceFile(checkpointURL(checkpoint.sessionID), std::string_view(bytes));
    } catch (const PlatformError& e) {
        throw TranscriptionCheckpointWriteFailure(e);
    }
    if (bytesWritten_) bytesWritten_(bytes.size());
}

void TranscriptionCheckpointStore::remove(const UUID& sessionID) const {
    const std::string path = checkpointURL(sessionID);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) throw PlatformError::posix(errno, "unlink");
}

std::optional<std::string> TranscriptionCheckpointStore::setAside(const UUID& sessionID) const {
    const std::string path = checkpointURL(sessionID);
    if (!fileExists(path)) return std::nullopt;
    const std::string aside = directory_ + "/" + kSetAsidePrefix + UUID::random().lowercaseString() + "-" +
                              sessionID.lowercaseString() + kFileSuffix;
    if (platform::foundation::detail::currentFileSyscalls().renameat(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str()) != 0)
        throw PlatformError::posix(errno, "rename");
    platform::foundation::UniqueFd folder(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
    return aside;
}

void TranscriptionCheckpointStore::resetRun(const UUID& sessionID, Date now) const {
    std::optional<TranscriptionRunCheckpoint> current;
    try {
        current = load(sessionID);
    } catch (const std::exception&) {
        setAside(sessionID);
        return;
    }
    if (!current) return;
    auto fresh = TranscriptionRunCheckpoint::make(sessionID, current->recordingMode, current->profile, now);
    fresh.vocabularyPolicyDigest = current->vocabularyPolicyDigest;
    fresh.vocabularyDisabledAfterFailure = current->vocabularyDisabledAfterFailure;
    save(fresh);
}

std::optional<TranscriptionRunCheckpoint> TranscriptionCheckpointStore::loadRecoveringInterruptedJobs(
    const UUID& sessionID, Date now) const {
    auto checkpoint = load(sessionID);
    if (checkpoint && checkpoint->recoverInterruptedJobs(now) > 0) save(*checkpoint);
    return checkpoint;
}

std::string TranscriptionCheckpointStore::confinedSourceAudioPath(const std::string& sessionRecordingDirectory,
                                                                  const std::string& storedPath) {
    try {
        const auto root = platform::foundation::openDirectory(sessionRecordingDirectory);
        const auto resolved = platform::foundation::resolveUnderRoot(root.get(), storedPath);
        (void)resolved;
    } catch (const PlatformError&) {
        throw DurableTranscriptionError::invalidCheckpoint(
            "A track's source audio path does not lie inside the session's recordings.");
    }
    return sessionRecordingDirectory + "/" + storedPath;
}

}  // namespace velnor
