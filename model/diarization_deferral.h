#pragma once

// Why a session's diarization waits for memory; shared by the speech client,
// which produces the worker triggers, and the store, which records them.

namespace velnor {

enum class SessionDiarizationMemoryDeferralTrigger { systemWarning, systemUrgent, workerMemoryLimit, workerSystemPressure };

inline const char* rawValue(SessionDiarizationMemoryDeferralTrigger trigger) noexcept {
    switch (trigger) {
        case SessionDiarizationMemoryDeferralTrigger::systemWarning: return "system_warning";
        case SessionDiarizationMemoryDeferralTrigger::systemUrgent: return "system_urgent";
        case SessionDiarizationMemoryDeferralTrigger::workerMemoryLimit: return "worker_memory_limit";
        case SessionDiarizationMemoryDeferralTrigger::workerSystemPressure: return "worker_system_pressure";
    }
    return "";
}

}  // namespace velnor
