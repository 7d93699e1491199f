#pragma once

// Enumerations of a session's lifecycle. Raw strings are part of the stored
// formats: they are exact and case-sensitive.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/fields.h"

namespace velnor {

enum class SessionState {
    draft,
    recording,
    paused,
    processingTranscription,
    processingNote,
    complete,
    transcriptionFailed,
    noteFailed,
};

enum class AudioAssetStatus { pending, recording, finalized, pendingDeletion, deleted };

enum class AudioTrackKind { mic, system };

enum class TranscriptSpeaker { therapist, client, unattributed };

// Never stored; compared by case.
enum class SessionCaptureType { remote, inPerson, dictate };
enum class ContextDictationStatus { idle, listening, transcribing };

enum class SessionDictationState {
    capturing,
    transcribing,
    failed,
    noWordsRecognised,
    committed,
    discardPending,
    expired,
};

enum class SessionAttributionWorkflowState {
    finalizingASR,
    diarizing,
    waitingForResources,
    classifyingRoles,
    awaitingRoleConfirmation,
    restartRequiredASR,
    restartRequiredDiarization,
    resumeClaimedASR,
    resumeClaimedDiarization,
    finalized,
    failed,
};

// Raw-value tables; allCases order is the table order.
template <class E>
struct EnumCases;

#define VELNOR_ENUM_CASES(E, N)                                                   \
    template <>                                                                   \
    struct EnumCases<E> {                                                         \
        static const std::array<std::pair<E, const char*>, N>& table();          \
    };

VELNOR_ENUM_CASES(SessionState, 8)
VELNOR_ENUM_CASES(AudioAssetStatus, 5)
VELNOR_ENUM_CASES(AudioTrackKind, 2)
VELNOR_ENUM_CASES(TranscriptSpeaker, 3)
VELNOR_ENUM_CASES(SessionDictationState, 7)
VELNOR_ENUM_CASES(SessionAttributionWorkflowState, 11)
#undef VELNOR_ENUM_CASES

template <class E>
std::string rawValue(E value) {
    for (const auto& [c, raw] : EnumCases<E>::table())
        if (c == value) return raw;
    return {};
}

template <class E>
std::optional<E> fromRawValue(std::string_view raw) {
    for (const auto& [c, r] : EnumCases<E>::table())
        if (raw == r) return c;
    return std::nullopt;
}

template <class E>
auto allCases() {
    std::array<E, std::tuple_size_v<std::decay_t<decltype(EnumCases<E>::table())>>> out{};
    size_t i = 0;
    for (const auto& [c, r] : EnumCases<E>::table()) out[i++] = c;
    return out;
}

// A dictation state text that matches no case reads as failed.
SessionDictationState dictationState(std::string_view stateRaw);

// The explicit capture type when given; otherwise dictate when the transcript
// carries the dictation addendum; otherwise none.
std::optional<SessionCaptureType> resolvedCaptureType(std::optional<SessionCaptureType> explicitType,
                                                      const std::optional<std::string>& transcriptText);

// The stored recording-mode strings of the attribution record.
std::optional<SessionCaptureType> captureTypeFromRecordingMode(std::string_view modeRaw);

}  // namespace velnor

// Coders read and write these enumerations by raw string.
namespace platform::foundation {
#define VELNOR_RAW_ENUM(E)                                                                            \
    template <>                                                                                       \
    struct RawEnum<velnor::E> {                                                                       \
        using Raw = std::string;                                                                      \
        static Raw toRaw(velnor::E v) { return velnor::rawValue(v); }                                 \
        static std::optional<velnor::E> fromRaw(const Raw& r) { return velnor::fromRawValue<velnor::E>(r); } \
    };
VELNOR_RAW_ENUM(SessionState)
VELNOR_RAW_ENUM(AudioAssetStatus)
VELNOR_RAW_ENUM(AudioTrackKind)
VELNOR_RAW_ENUM(TranscriptSpeaker)
VELNOR_RAW_ENUM(SessionDictationState)
VELNOR_RAW_ENUM(SessionAttributionWorkflowState)
#undef VELNOR_RAW_ENUM
}  // namespace platform::foundation
