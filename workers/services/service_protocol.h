#pragma once

// The remote interfaces of the two model-worker services: the names the
// application connects to and the selectors each exports. Every argument is
// one binary property list (the append call adds a second buffer of
// samples); every reply is one binary property list or empty bytes, the
// services' only failure reply.

#include <string_view>

namespace velnor {

inline constexpr std::string_view kParakeetWorkerServiceName = "tarnwick.Velnor.ParakeetWorker";
inline constexpr std::string_view kDiarizationWorkerServiceName = "tarnwick.Velnor.DiarizationWorker";

inline constexpr std::string_view kParakeetWorkerServiceProgram = "VelnorParakeetWorker";
inline constexpr std::string_view kDiarizationWorkerServiceProgram = "VelnorDiarizationWorker";
inline constexpr std::string_view kParakeetModelWorkerProgram = "VelnorParakeetModelWorker";
inline constexpr std::string_view kDiarizationModelWorkerProgram = "VelnorDiarizationModelWorker";

// VelnorParakeetWorkerXPCProtocol
namespace parakeet_selector {
inline constexpr std::string_view handshake = "handshake:withReply:";
inline constexpr std::string_view updateWarmLease = "updateWarmLease:withReply:";
inline constexpr std::string_view transcribe = "transcribe:withReply:";
inline constexpr std::string_view correctVocabulary = "correctVocabulary:withReply:";
inline constexpr std::string_view retire = "retire:";  // one-way
}  // namespace parakeet_selector

// VelnorDiarizationWorkerXPCProtocol
namespace diarization_selector {
inline constexpr std::string_view handshake = "handshake:withReply:";
inline constexpr std::string_view beginSession = "beginSession:withReply:";
inline constexpr std::string_view appendPCM = "appendPCM:pcmFloat32LittleEndian:withReply:";
inline constexpr std::string_view finalizeSession = "finalizeSession:withReply:";
inline constexpr std::string_view readConfidencePage = "readConfidencePage:withReply:";
inline constexpr std::string_view resetSession = "resetSession:withReply:";
inline constexpr std::string_view abortSession = "abortSession:withReply:";
inline constexpr std::string_view retire = "retire:";  // one-way
inline constexpr std::string_view retireWithConfirmation = "retireWithConfirmation:withReply:";
}  // namespace diarization_selector

}  // namespace velnor
