// The shipped diarization child started the way its service starts it, with
// the test as the service: a wrong command line ends it with 64 before it
// touches anything, a missing inherited descriptor with 74, and so do an
// append without samples and an operation of the other child.

#include <gtest/gtest.h>

#include "speech/records/diarization_records.h"
#include "speech/records/wire_coding.h"
#include "tests/workers/child_harness.h"
#include "workers/supervisor/frame_protocol.h"

namespace velnor {
namespace {

using test::ChildSpawnOptions;
using test::describeStatus;
using test::spawnTestChild;
using Op = VelnorModelWorkerOperation;

ChildSpawnOptions diarizationChild() {
    ChildSpawnOptions options;
    options.program = VELNOR_DIARIZATION_CHILD_PATH;
    return options;
}

// Speaks the frame protocol as the diarization service does.
struct FrameSupervisor {
    int fd;
    UUID nonce = UUID::random();
    uint64_t sequence = 0;

    void send(Op op, Bytes primary = {}, std::optional<Bytes> secondary = std::nullopt) {
        VelnorModelWorkerRequestFrame f;
        f.supervisorNonce = nonce;
        f.sequenceNumber = ++sequence;
        f.workerKind = VelnorModelWorkerKind::diarization;
        f.operation = op;
        f.primaryPayload = std::move(primary);
        f.secondaryPayload = std::move(secondary);
        writeRequestFrame(f, fd);
    }
    VelnorModelWorkerResponseFrame exchange(Op op, Bytes primary = {}, std::optional<Bytes> secondary = std::nullopt) {
        send(op, std::move(primary), std::move(secondary));
        return readResponseFrame(fd);
    }
    // hello, then a handshake that binds this client.
    DiarizationWorkerHandshakeReply start(const UUID& client, const UUID& binding) {
        exchange(Op::hello);
        const auto frame =
            exchange(Op::diarizationHandshake, encodeWireRecord(DiarizationWorkerHandshakeRequest{4, UUID::random(), client, binding}));
        return decodeWireRecord<DiarizationWorkerHandshakeReply>(frame.payload);
    }
};

TEST(DiarizationChildExit, AnyOtherCommandLineEndsWith64BeforeTheDescriptorsAreLookedAt) {
    const std::vector<std::vector<std::string>> argumentLists{
        {},
        {"--velnor-disposable-model-worker", "--velnor-disposable-model-worker"},
        {"--VELNOR-disposable-model-worker"},
        {"--velnor-disposable-model-worker "},
        {"--velnor-disposable-model-workers"},
    };
    for (const auto& arguments : argumentLists) {
        SCOPED_TRACE(arguments.empty() ? std::string("no argument") : arguments.back());
        for (const bool withDescriptors : {false, true}) {
            auto options = diarizationChild();
            options.arguments = arguments;
            // Without descriptors, preparing them would end it with 74.
            options.commandSocket = options.lifeline = options.lockFile = withDescriptors;
            auto child = spawnTestChild(options);
            EXPECT_EQ(describeStatus(child.wait()), "exited 64") << withDescriptors;
        }
    }
}

TEST(DiarizationChildExit, AMissingInheritedDescriptorEndsWith74) {
    for (int missing : {10, 11, 12}) {
        auto options = diarizationChild();
        options.commandSocket = missing != 10;
        options.lifeline = missing != 11;
        options.lockFile = missing != 12;
        auto child = spawnTestChild(options);
        EXPECT_EQ(describeStatus(child.wait()), "exited 74") << missing;
    }
}

TEST(DiarizationChildExit, AnAppendWithoutSamplesOrAnOperationOfTheOtherChildEndsWith74) {
    struct Case {
        const char* name;
        Op operation;
        std::optional<Bytes> samples;
    };
    const std::vector<Case> cases{
        {"append without samples", Op::diarizationAppend, std::nullopt},
        {"transcription handshake", Op::parakeetHandshake, std::nullopt},
        {"transcription", Op::parakeetTranscribe, Bytes{1, 2, 3, 4}},
        {"vocabulary", Op::parakeetVocabulary, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawnTestChild(diarizationChild());
        FrameSupervisor service{child.command.get()};
        const UUID client = UUID::random(), binding = UUID::random();
        const auto bound = service.start(client, binding);
        ASSERT_FALSE(bound.failure);

        // An append with zero-length samples still has samples: it is answered.
        DiarizationWorkerAppendPCMRequest append;
        append.envelope = DiarizationWorkerRequestEnvelope::make(client, binding, bound.workerGenerationID);
        const auto answered = service.exchange(Op::diarizationAppend, encodeWireRecord(append), Bytes{});
        const auto reply = decodeWireRecord<DiarizationWorkerSessionReply>(answered.payload);
        ASSERT_TRUE(reply.failure);  // no session begun
        // And the child goes on serving.
        const auto again = service.exchange(
            Op::diarizationHandshake, encodeWireRecord(DiarizationWorkerHandshakeRequest{4, UUID::random(), client, binding}));
        EXPECT_FALSE(decodeWireRecord<DiarizationWorkerHandshakeReply>(again.payload).failure);

        service.send(c.operation, encodeWireRecord(append), c.samples);
        EXPECT_EQ(describeStatus(child.wait()), "exited 74");
    }
}

}  // namespace
}  // namespace velnor
