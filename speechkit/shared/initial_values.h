#pragma once

// Initial values shared across the package, fixed in one place: the logger
// category of every component, and the default numbers of the configuration
// and constant types of the model families. The families' own types take
// their initial values from here.

#include <cstdint>
#include <string_view>

namespace sondrel {

// Logger categories (subsystem AppLogger::defaultSubsystem unless noted).
namespace LoggerCategory {
inline constexpr std::string_view AsrManager = "ASR";
inline constexpr std::string_view SlidingWindowAsrManager = "SlidingWindowASR";
inline constexpr std::string_view SlidingWindowAsrSession = "SlidingWindowSession";
inline constexpr std::string_view StreamingEouAsrManager = "StreamingEOU";
inline constexpr std::string_view StreamingNemotronAsrManager = "NemotronStreaming";
inline constexpr std::string_view StreamingNemotronMultilingualAsrManager = "NemotronMultilingualStreaming";
inline constexpr std::string_view StreamingUnifiedAsrManager = "UnifiedStreaming";
inline constexpr std::string_view UnifiedAsrManager = "UnifiedOffline";
inline constexpr std::string_view VocabularyRescorer = "VocabularyRescorer";
inline constexpr std::string_view CtcKeywordSpotter = "CtcKeywordSpotter";
inline constexpr std::string_view SpeakerManager = "SpeakerManager";
inline constexpr std::string_view DiarizerManager = "Diarizer";
inline constexpr std::string_view SegmentationProcessor = "Segmentation";
inline constexpr std::string_view EmbeddingExtractor = "EmbeddingExtractor";
inline constexpr std::string_view LSEENDDiarizer = "LSEENDDiarizer";
inline constexpr std::string_view Nemotron3Diarizer = "Nemotron3Diarizer";
inline constexpr std::string_view OfflineDiarizerManager = "OfflineDiarizer";
inline constexpr std::string_view PLDATransform = "OfflinePLDA";
inline constexpr std::string_view OfflineSortformerDiarizer = "OfflineSortformerDiarizer";
inline constexpr std::string_view SortformerDiarizer = "SortformerDiarizerPipeline";
inline constexpr std::string_view SortformerStateUpdater = "SortformerStateUpdater";
inline constexpr std::string_view AudioConverter = "AudioConverter";
inline constexpr std::string_view AudioSourceFactory = "AudioSourceFactory";
inline constexpr std::string_view VadManager = "VadManager";
inline constexpr std::string_view KokoroAneManager = "KokoroAneManager";
inline constexpr std::string_view KokoroAneModelStore = "KokoroAneModelStore";
inline constexpr std::string_view LuxTtsManager = "LuxTtsManager";
inline constexpr std::string_view LuxTtsModelStore = "LuxTtsModelStore";
inline constexpr std::string_view PocketTtsManager = "PocketTtsManager";
// These two log on kSondrelSynthesisSubsystem.
inline constexpr std::string_view PocketTtsModelStore = "PocketTtsModelStore";
inline constexpr std::string_view MultilingualG2PModel = "MultilingualG2PModel";
inline constexpr std::string_view StyleTTS2ModelStore = "StyleTTS2ModelStore";
inline constexpr std::string_view StyleTTS2Synthesizer = "StyleTTS2Synthesizer";
inline constexpr std::string_view StyleTTS2Phonemizer = "StyleTTS2Phonemizer";
inline constexpr std::string_view StyleTTS2Manager = "StyleTTS2Manager";
inline constexpr std::string_view Supertonic3ModelStore = "Supertonic3ModelStore";
inline constexpr std::string_view Supertonic3Manager = "Supertonic3Manager";
// The model hub and its file utilities.
inline constexpr std::string_view ModelHub = "DownloadUtils";
}  // namespace LoggerCategory

// The text normaliser logs on a plain platform logger, not an AppLogger.
inline constexpr std::string_view kTextNormalizerSubsystem = "Sondrel";
inline constexpr std::string_view kTextNormalizerCategory = "ITN";

inline constexpr std::string_view kAudioStreamQueueLabel = "Sondrel.AudioStream.queue";

namespace InitialValues {

namespace CtcKeywordSpotter {
inline constexpr int sampleRate = 16000;
inline constexpr int maxModelSamples = 240000;
inline constexpr int chunkOverlapSamples = 32000;
}  // namespace CtcKeywordSpotter

namespace RnntDecoder {
inline constexpr int32_t blankId = 1026;
inline constexpr int32_t eouId = 1024;
inline constexpr int maxSymbolsPerStep = 2;
inline constexpr int hiddenSize = 640;
}  // namespace RnntDecoder

namespace StreamingEouAsrManager {
inline constexpr int hopLength = 160;
inline constexpr int eouDebounceMs = 1280;
}  // namespace StreamingEouAsrManager

namespace StreamingNemotronMultilingualAsrManager {
inline constexpr int jointNoEncProjBatchedK = 8;
}

namespace CohereAsrConfig {
inline constexpr int sampleRate = 16000;
inline constexpr int encoderHiddenSize = 1280;
inline constexpr int numDecoderHeads = 8;
inline constexpr int numDecoderLayers = 8;
inline constexpr int decoderHiddenSize = 1024;
inline constexpr int numMelBins = 128;
inline constexpr int headDim = 128;
namespace MelSpec {
inline constexpr int hopLength = 160;
inline constexpr double fMin = 0.0;
inline constexpr int nFFT = 512;
inline constexpr int nMels = 128;
}  // namespace MelSpec
namespace SpecialTokens {
inline constexpr int unkToken = 0;
inline constexpr int padToken = 2;
inline constexpr int eosToken = 3;
inline constexpr int startToken = 4;
inline constexpr int startOfContext = 7;
}  // namespace SpecialTokens
}  // namespace CohereAsrConfig

namespace ParaformerConfig {
inline constexpr int sampleRate = 16000;
inline constexpr int blankId = 0;
inline constexpr int eosId = 2;
inline constexpr double cifThreshold = 1.0;
inline constexpr int encoderDim = 512;
inline constexpr int decoderEncFrames = 512;
inline constexpr int decoderMaxTokens = 128;
}  // namespace ParaformerConfig

namespace SenseVoiceConfig {
inline constexpr int sampleRate = 16000;
inline constexpr int blankId = 0;
inline constexpr int numQueryTokens = 4;
}  // namespace SenseVoiceConfig

namespace ContextBiasingConstants {
inline constexpr int bkTreeMaxDistance = 3;
inline constexpr int defaultReferenceTokenCount = 3;
inline constexpr int baselineTokenCountForThreshold = 3;
inline constexpr int defaultBlankId = 1024;
inline constexpr double blankBias = 0.0;
inline constexpr double ctcTemperature = 1.0;
inline constexpr double thresholdRelaxationPerToken = 1.0;
inline constexpr double defaultAlpha = 0.5;
inline constexpr double minSimilarityFloor = 0.5;
inline constexpr int wildcardTokenId = -1;
inline constexpr double lengthRatioThreshold = 0.75;
inline constexpr int shortWordMaxLength = 4;
inline constexpr int extraLargeVocabThreshold = 100;
}  // namespace ContextBiasingConstants

namespace DiarizerConfig {
inline constexpr double clusteringThreshold = 0.7;
inline constexpr double minSpeechDuration = 1.0;
inline constexpr double minEmbeddingUpdateDuration = 2.0;
inline constexpr double minSilenceGap = 0.5;
inline constexpr int numClusters = -1;
inline constexpr double chunkDuration = 10.0;
inline constexpr double chunkOverlap = 0.0;
inline constexpr double minActiveFramesCount = 10.0;
}  // namespace DiarizerConfig

namespace SpeakerManager {
inline constexpr int embeddingSize = 256;
}

namespace PLDATransform {
inline constexpr int embeddingDimension = 256;
inline constexpr int rhoDimension = 128;
inline constexpr int maxBatchSize = 32;
}  // namespace PLDATransform

namespace SortformerConfig {
inline constexpr int sampleRate = 16000;
inline constexpr int melStride = 160;
inline constexpr int melWindow = 400;
inline constexpr int melFeatures = 128;
inline constexpr int subsamplingFactor = 8;
inline constexpr int preEncoderDims = 512;
inline constexpr int numSpeakers = 4;
inline constexpr int chunkLen = 6;
inline constexpr int chunkRightContext = 7;
inline constexpr int fifoLen = 40;
inline constexpr int spkcacheLen = 188;
inline constexpr int spkcacheUpdatePeriod = 31;
inline constexpr int spkcacheSilFramesPerSpk = 3;
inline constexpr float minPosScoresRate = 0.5f;
inline constexpr float silenceThreshold = 0.2f;
inline constexpr float predScoreThreshold = 0.25f;
inline constexpr float scoresBoostLatest = 0.05f;
inline constexpr float strongBoostRate = 0.75f;
inline constexpr float weakBoostRate = 1.5f;
inline constexpr int64_t maxIndex = 99999;
}  // namespace SortformerConfig

namespace Nemotron3Config {
inline constexpr int sampleRate = 16000;
inline constexpr int melFeatures = 128;
inline constexpr int subsamplingFactor = 8;
inline constexpr int upsampleFactor = 8;
inline constexpr int preEncoderDims = 512;
inline constexpr int numSpeakers = 8;
inline constexpr float minPosScoresRate = 0.5f;
inline constexpr float silenceThreshold = 0.2f;
inline constexpr float predScoreThreshold = 0.25f;
inline constexpr float scoresBoostLatest = 0.05f;
inline constexpr float strongBoostRate = 0.75f;
inline constexpr float weakBoostRate = 1.5f;
inline constexpr int64_t maxIndex = 99999;
}  // namespace Nemotron3Config

namespace OfflineSortformerConfig {
inline constexpr int sampleRate = 16000;
inline constexpr int melStride = 160;
inline constexpr int melWindow = 400;
inline constexpr int melFeatures = 128;
inline constexpr int subsamplingFactor = 8;
inline constexpr int numSpeakers = 4;
inline constexpr int windowOutputFrames = 384;
inline constexpr int overlapOutputFrames = 100;
}  // namespace OfflineSortformerConfig

// The mel front end a streaming Sortformer diarizer makes for itself:
// log floor 2^-24 added, pad value 0, padTo 1, symmetric Hann window.
namespace SortformerDiarizerMel {
inline constexpr int sampleRate = 16000;
inline constexpr int nMels = 128;
inline constexpr int nFFT = 512;
inline constexpr int hopLength = 160;
inline constexpr int winLength = 400;
inline constexpr double preemph = 0.97;
inline constexpr double fMin = 0;
inline constexpr double fMax = 8000;
inline constexpr double logFloor = 5.9604644775390625e-08;  // 2^-24
inline constexpr double padValue = 0;
inline constexpr int padTo = 1;
inline constexpr bool periodicWindow = false;
}  // namespace SortformerDiarizerMel

namespace LSEENDFeatureProvider {
inline constexpr float log10Scale = 0.4342945f;  // 1 / ln 10
}

namespace VadManager {
inline constexpr int sampleRate = 16000;
}
namespace VadState {
inline constexpr int contextLength = 64;
}
namespace DiskBackedAudioSampleSource {
inline constexpr int floatStride = 4;
}

namespace MultilingualG2PModel {
inline constexpr int32_t byteOffset = 3;
inline constexpr int maxDecodeSteps = 128;
}  // namespace MultilingualG2PModel

namespace MandarinBertTokenizer {
inline constexpr int defaultMaxLength = 512;
}

namespace KokoroAneConstants {
inline constexpr int sampleRate = 24000;
inline constexpr int maxInputTokens = 512;
inline constexpr int voicePackCols = 256;
inline constexpr double defaultSpeed = 1.0;
}  // namespace KokoroAneConstants

namespace LuxTtsConstants {
inline constexpr int melSampleRate = 24000;
inline constexpr int nFFT = 1024;
inline constexpr int hopLength = 256;
inline constexpr int hop48k = 512;
inline constexpr int nMels = 100;
inline constexpr int featDim = 100;
inline constexpr int maxFrames = 1024;
inline constexpr int maxTokens = 256;
inline constexpr int numSteps = 4;
inline constexpr double defaultSpeed = 1.0;
inline constexpr double featScale = 0.1;
inline constexpr double targetRms = 0.1;
}  // namespace LuxTtsConstants

namespace LuxTtsMelExtractor {
inline constexpr int sampleRate = 24000;
inline constexpr int nFFT = 1024;
inline constexpr int hop = 256;
inline constexpr int nMels = 100;
}  // namespace LuxTtsMelExtractor

namespace PocketTtsConstants {
inline constexpr int audioSampleRate = 24000;
inline constexpr int embeddingDim = 1024;
inline constexpr int transformerDim = 1024;
inline constexpr int latentDim = 32;
inline constexpr int numLsdSteps = 8;
inline constexpr int kvCacheMaxLen = 512;
inline constexpr int condPrefillMaxTokens = 256;
inline constexpr int shortTextPadFrames = 3;
inline constexpr int extraFramesAfterDetection = 2;
inline constexpr double temperature = 0.7;
}  // namespace PocketTtsConstants

namespace PocketTtsVoiceCloner {
inline constexpr int sampleRate = 24000;
inline constexpr int encoderInputSamples = 240000;
}  // namespace PocketTtsVoiceCloner

namespace StyleTTS2Constants {
inline constexpr int sampleRate = 24000;
inline constexpr int melFilterSampleRate = 16000;
inline constexpr int styleDim = 256;
inline constexpr int refSplit = 128;
inline constexpr double defaultBeta = 0.7;
}  // namespace StyleTTS2Constants

namespace Supertonic3Constants {
inline constexpr int baseChunkSize = 512;
inline constexpr int chunkCompressFactor = 6;
inline constexpr int textTFixed = 128;
inline constexpr int textEmbDim = 256;
inline constexpr int ttlStyleDim = 256;
inline constexpr int dpStyleTokens = 8;
inline constexpr int defaultTotalSteps = 8;
inline constexpr double defaultSilenceDuration = 0.05;
}  // namespace Supertonic3Constants

// Supertonic3Config.defaults, the model store's configuration.
namespace Supertonic3ConfigDefaults {
inline constexpr int autoencoderSampleRate = 44100;
inline constexpr int autoencoderBaseChunkSize = 512;
inline constexpr int textToLatentChunkCompressFactor = 6;
inline constexpr int textToLatentLatentDim = 24;
}  // namespace Supertonic3ConfigDefaults

}  // namespace InitialValues
}  // namespace sondrel
