// The real diarization service and child over a tiny Nemotron 3 model
// shipped in a private install tree: a recording of two alternating voices
// is diarized into its planned speaker segments and read back in confidence
// pages; a tampered model folder is refused.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/crypto/sha256.h"
#include "speech/records/diarization_records.h"
#include "tests/speechkit/diarizer/nemotron3_fixture.h"
#include "tests/workers/services/service_harness.h"
#include "platform/coreml/model.h"
#include "workers/child/diarization_nemotron_engine.h"

namespace velnor::servicetest {
namespace {

namespace sel = diarization_selector;
namespace fx = sondrel::test;

// The shipped folder inside the harness's install tree, and the digests the
// test build of the child is told to expect.
fs::path shipModel(fx::Nemotron3FixtureVariant variant = fx::Nemotron3FixtureVariant::pinned) {
    const fs::path folder =
        fs::path(std::getenv("VELNOR_INSTALL_ROOT")) / "share/velnor/NemotronDiarizationModels/nemotron3";
    fx::writeNemotron3Fixture(folder, variant);
    const fs::path digests = folder.parent_path().parent_path() / "digests.txt";
    std::ofstream out(digests);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out << fs::relative(entry.path(), folder).generic_string() << " " << platform::crypto::sha256Hex(bytes) << "\n";
    }
    ::setenv("VELNOR_TEST_DIARIZATION_DIGESTS", digests.c_str(), 1);
    return folder;
}

struct Client {
    UUID clientInstanceID = UUID::random();
    UUID connectionBindingID = UUID::random();
    UUID generation;
    DiarizationWorkerSessionIdentity session{UUID::random(), UUID::random(), UUID::random()};

    DiarizationWorkerRequestEnvelope envelope() const {
        return DiarizationWorkerRequestEnvelope::make(clientInstanceID, connectionBindingID, generation);
    }
    void handshake(XPCConnection& connection) {
        const DiarizationWorkerHandshakeRequest request{4, UUID::random(), clientInstanceID, connectionBindingID};
        const auto reply =
            decodeReply<DiarizationWorkerHandshakeReply>(call(connection, sel::handshake, encodeWireRecord(request)));
        ASSERT_FALSE(reply.failure);
        generation = reply.workerGenerationID;
    }
    DiarizationWorkerSessionReply begin(XPCConnection& connection) const {
        DiarizationWorkerBeginSessionRequest r;
        r.envelope = envelope();
        r.session = session;
        r.timelineOffsetSeconds = 30;
        r.configuration = DiarizationWorkerConfiguration::pinned();
        r.safeguards = DiarizationWorkerSafeguardPolicy::pinned();
        return decodeReply<DiarizationWorkerSessionReply>(call(connection, sel::beginSession, encodeWireRecord(r)));
    }
};

struct Segment {
    int lane;
    uint64_t start, end;  // frames, end exclusive
};

std::vector<Segment> segmentsOf(const std::vector<float>& scores, uint64_t frames) {
    std::vector<Segment> out;
    for (int lane = 0; lane < 8; ++lane) {
        std::optional<uint64_t> open;
        for (uint64_t f = 0; f <= frames; ++f) {
            const bool active = f < frames && scores[f * 8 + lane] > 0.5f;
            if (active && !open) open = f;
            if (!active && open) {
                out.push_back({lane, *open, f});
                open.reset();
            }
        }
    }
    std::sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
    return out;
}

TEST(DiarizationChildProgram, DiarizesTwoAlternatingVoicesIntoThePlannedSegmentsAndPages) {
    ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH, "", VELNOR_DIARIZATION_FIXTURE_CHILD_PATH);
    shipModel();
    auto connection = service.connect();
    Client client;
    client.handshake(*connection);
    const auto begun = client.begin(*connection);
    ASSERT_FALSE(begun.failure) << begun.failure->message;

    // 40 s: low voice, pause, high voice, low voice, high voice.
    const std::vector<fx::ToneSpan> plan{{0, 8, fx::kLowVoiceHz},   {8, 9, 0},
                                         {9, 21, fx::kHighVoiceHz}, {21, 30, fx::kLowVoiceHz},
                                         {30, 40, fx::kHighVoiceHz}};
    const auto audio = fx::synthesizeTones(plan);
    uint64_t sequence = 0;
    for (std::size_t at = 0; at < audio.size(); at += 80000, ++sequence) {
        const std::vector<float> chunk(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 80000));
        auto made = makeDiarizationAppend(client.envelope(), client.session, sequence, at, chunk);
        const auto reply = decodeReply<DiarizationWorkerSessionReply>(
            call(*connection, sel::appendPCM, encodeWireRecord(made->request), made->pcm));
        ASSERT_FALSE(reply.failure) << reply.failure->message;
    }
    const auto finalized = decodeReply<DiarizationWorkerSessionReply>(call(
        *connection, sel::finalizeSession,
        encodeWireRecord(DiarizationWorkerFinalizeSessionRequest{client.envelope(), client.session, audio.size()})));
    ASSERT_FALSE(finalized.failure) << finalized.failure->message;
    ASSERT_TRUE(finalized.confidenceDescriptor);
    const auto& descriptor = *finalized.confidenceDescriptor;
    EXPECT_EQ(descriptor.frameCount, *centeredFrameCount(audio.size()));
    EXPECT_DOUBLE_EQ(descriptor.timelineOffsetSeconds, 30);

    std::vector<float> scores;
    std::vector<uint8_t> bytes;
    for (uint64_t start = 0; start < descriptor.frameCount; start += 1500) {
        const uint32_t count = uint32_t(std::min<uint64_t>(1500, descriptor.frameCount - start));
        const auto page = decodeReply<DiarizationWorkerSessionReply>(call(
            *connection, sel::readConfidencePage,
            encodeWireRecord(DiarizationWorkerConfidencePageRequest{client.envelope(), client.session, start, count})));
        ASSERT_FALSE(page.failure) << page.failure->message;
        const auto& le = page.confidencePage->littleEndianScores;
        bytes.insert(bytes.end(), le.begin(), le.end());
        for (std::size_t i = 0; i < le.size(); i += 4) {
            const uint32_t bits = uint32_t(le[i]) | uint32_t(le[i + 1]) << 8 | uint32_t(le[i + 2]) << 16 | uint32_t(le[i + 3]) << 24;
            scores.push_back(std::bit_cast<float>(bits));
        }
    }
    EXPECT_EQ(platform::crypto::sha256Hex(bytes), descriptor.scoresSHA256);

    // The planned turns, each within three 10 ms frames of its edges.
    const auto segments = segmentsOf(scores, descriptor.frameCount);
    const std::vector<Segment> planned{{0, 0, 800}, {1, 900, 2100}, {0, 2100, 3000}, {1, 3000, 4000}};
    ASSERT_EQ(segments.size(), planned.size());
    for (std::size_t i = 0; i < planned.size(); ++i) {
        EXPECT_EQ(segments[i].lane, planned[i].lane) << i;
        EXPECT_NEAR(double(segments[i].start), double(planned[i].start), 3) << i;
        EXPECT_NEAR(double(segments[i].end), double(planned[i].end), 3) << i;
    }
    EXPECT_TRUE(service.exitStatuses().empty());
}

TEST(DiarizationChildProgram, RefusesATamperedModelFolder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> tamper;
        std::string detail;  // what the failure names after the fixed sentence, then the folder
    };
    const std::vector<Case> cases{
        {"extra file", [](const fs::path& f) { std::ofstream(f / "notes.txt") << "stray"; },
         "holds a file the model does not ship, \"notes.txt\""},
        {"changed file", [](const fs::path& f) { std::ofstream(f / "learnable_sil_emb.bin", std::ios::app) << "x"; },
         "The file \"learnable_sil_emb.bin\" in "},
        {"missing file", [](const fs::path& f) { fs::remove(f / "learnable_sil_emb.bin"); },
         "The file \"learnable_sil_emb.bin\" is missing from "},
        {"linked file", [](const fs::path& f) {
             fs::rename(f / "learnable_sil_emb.bin", f.parent_path() / "elsewhere.bin");
             fs::create_symlink(f.parent_path() / "elsewhere.bin", f / "learnable_sil_emb.bin");
         }, "holds a symbolic link, \"learnable_sil_emb.bin\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH, "", VELNOR_DIARIZATION_FIXTURE_CHILD_PATH);
        const fs::path folder = shipModel();
        c.tamper(folder);
        auto connection = service.connect();
        Client client;
        client.handshake(*connection);
        const auto begun = client.begin(*connection);
        ASSERT_TRUE(begun.failure);
        EXPECT_EQ(begun.failure->code, DiarizationWorkerFailureCode::modelUnavailable);
        const std::string& message = begun.failure->message;
        EXPECT_TRUE(message.starts_with("The bundled Nemotron model is unavailable or incompatible. ")) << message;
        EXPECT_NE(message.find(c.detail), std::string::npos) << message;
        EXPECT_NE(message.find(folder.string()), std::string::npos) << message;
    }
}

// A stalled prediction ends the child with the deadline's status under
// shortened test deadlines; the next handshake carries the report.
TEST(DiarizationChildProgram, HardDeadlinesEndTheChildWithTheirStatuses) {
    struct Case {
        const char* name;
        const char* total;
        const char* noProgress;
        int status;
    };
    for (const Case& c : {Case{"total", "1", "60", 130}, Case{"no progress", "60", "1", 131}}) {
        SCOPED_TRACE(c.name);
        ServiceHarness service(VELNOR_DIARIZATION_SERVICE_PATH, "", VELNOR_DIARIZATION_FIXTURE_CHILD_PATH);
        shipModel(fx::Nemotron3FixtureVariant::predictionNeverEnds);
        ::setenv("VELNOR_TEST_RUN", "1", 1);
        ::setenv("VELNOR_TEST_DIARIZATION_TOTAL_SECONDS", c.total, 1);
        ::setenv("VELNOR_TEST_DIARIZATION_NO_PROGRESS_SECONDS", c.noProgress, 1);
        auto connection = service.connect();
        Client client;
        client.handshake(*connection);
        ::unsetenv("VELNOR_TEST_DIARIZATION_TOTAL_SECONDS");
        ::unsetenv("VELNOR_TEST_DIARIZATION_NO_PROGRESS_SECONDS");
        const auto begun = call(*connection, sel::beginSession, [&] {
            DiarizationWorkerBeginSessionRequest r;
            r.envelope = client.envelope();
            r.session = client.session;
            r.configuration = DiarizationWorkerConfiguration::pinned();
            r.safeguards = DiarizationWorkerSafeguardPolicy::pinned();
            return encodeWireRecord(r);
        }());
        if (begun.ok()) {
            // 11 s fill a whole chunk, so the model runs (and never returns).
            auto made = makeDiarizationAppend(client.envelope(), client.session, 0, 0, std::vector<float>(176000, 0.1f));
            EXPECT_FALSE(call(*connection, sel::appendPCM, encodeWireRecord(made->request), made->pcm).ok());
        }
        ASSERT_TRUE(service.waitForExits(1));
        const auto report = service.store(VelnorModelWorkerKind::diarization).read();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->terminationStatus, c.status);
    }
}

// The loaded model must have exactly the pinned tensor interface.
TEST(DiarizationChildProgram, OnlyThePinnedTensorInterfaceIsAccepted) {
    const std::vector<std::pair<fx::Nemotron3FixtureVariant, bool>> cases{
        {fx::Nemotron3FixtureVariant::pinned, true},
        {fx::Nemotron3FixtureVariant::float32Chunk, false},
        {fx::Nemotron3FixtureVariant::extraOutput, false},
    };
    for (const auto& [variant, accepted] : cases) {
        const fs::path folder = fs::path(velnor::test::makeTempDir("nemotron-interface"));
        fx::writeNemotron3Fixture(folder, variant);
        const auto model = platform::coreml::MLModel::load(folder / "Nemotron3Diarizer_fast128.mlmodelc");
        if (accepted) {
            EXPECT_NO_THROW(nemotron_model_validation::validateModelInterface(*model));
            EXPECT_NE(makeNemotronWorkerEngine(folder), nullptr);
        } else {
            EXPECT_THROW(nemotron_model_validation::validateModelInterface(*model), DiarizationWorkerLoaderError);
            EXPECT_THROW(makeNemotronWorkerEngine(folder), DiarizationWorkerLoaderError);
        }
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace velnor::servicetest
