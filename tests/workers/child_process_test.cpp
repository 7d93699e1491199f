// The child runtime in a real process: the test child started the way a
// supervisor starts it, with the test as its supervisor.

#include "workers/child/child_process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/log/log.h"
#include "tests/support/test_env.h"

#include "tests/workers/child_harness.h"
#include "workers/supervisor/frame_protocol.h"

namespace velnor {
namespace {

using test::ChildSpawnOptions;
using test::describeStatus;
using test::spawnTestChild;
using Op = VelnorModelWorkerOperation;

struct RawSupervisor {
    UUID nonce = UUID::random();
    uint64_t sequence = 0;

    VelnorModelWorkerResponseFrame exchange(int fd, Op op, const std::string& text = {}) {
        send(fd, op, text);
        return readResponseFrame(fd);
    }
    void send(int fd, Op op, const std::string& text = {}) {
        VelnorModelWorkerRequestFrame f;
        f.supervisorNonce = nonce;
        f.sequenceNumber = ++sequence;
        f.workerKind = VelnorModelWorkerKind::parakeet;
        f.operation = op;
        f.primaryPayload.assign(text.begin(), text.end());
        writeRequestFrame(f, fd);
    }
};

TEST(ChildProcess, AnyOtherArgumentListEndsWith64) {
    const std::vector<std::vector<std::string>> argumentLists{
        {},
        {"--velnor-disposable-model-worker", "--velnor-disposable-model-worker"},
        {"--velnor-disposable-model-worker", "extra"},
        {"--velnor-disposable-model-worker="},
        {"--help"},
    };
    for (const auto& arguments : argumentLists) {
        ChildSpawnOptions options;
        options.arguments = arguments;
        // Without any inherited descriptor: the argument check comes first.
        options.commandSocket = options.lifeline = options.lockFile = false;
        auto child = spawnTestChild(options);
        EXPECT_EQ(describeStatus(child.wait()), "exited 64") << arguments.size();
    }
}

TEST(ChildProcess, AMissingInheritedDescriptorEndsWith74) {
    for (int missing : {10, 11, 12}) {
        ChildSpawnOptions options;
        options.commandSocket = missing != 10;
        options.lifeline = missing != 11;
        options.lockFile = missing != 12;
        auto child = spawnTestChild(options);
        EXPECT_EQ(describeStatus(child.wait()), "exited 74") << missing;
    }
}

TEST(ChildProcess, TheLifelineEndsTheChildWith75WhateverItIsDoing) {
    struct Case {
        const char* name;
        bool closeEnd;  // else write one byte
    };
    for (const Case& c : {Case{"supervisor end closed", true}, Case{"one byte written", false}}) {
        auto child = spawnTestChild();
        RawSupervisor supervisor;
        supervisor.exchange(child.command.get(), Op::hello);
        if (c.closeEnd) {
            child.lifelineWrite.reset();
        } else {
            const char byte = 1;
            ASSERT_EQ(::write(child.lifelineWrite.get(), &byte, 1), 1);
        }
        // The frame server stays blocked in its read: only the lifeline ends it.
        EXPECT_EQ(describeStatus(child.wait()), "exited 75") << c.name;
    }
}

TEST(ChildProcess, TransportFaultsEndTheProcessWith74) {
    struct Case {
        const char* name;
        void (*act)(test::SpawnedChild&, RawSupervisor&);
    };
    const std::vector<Case> cases{
        {"a frame that does not decode",
         [](test::SpawnedChild& c, RawSupervisor&) {
             const uint8_t junk[] = {1, 2, 3};
             writeFrame(c.command.get(), junk);
         }},
        {"the supervisor closes the socket",
         [](test::SpawnedChild& c, RawSupervisor& s) {
             s.exchange(c.command.get(), Op::hello);
             c.command.reset();
         }},
        {"the reply meets a closed socket (EPIPE, no signal)",
         [](test::SpawnedChild& c, RawSupervisor& s) {
             s.send(c.command.get(), Op::hello);
             ::shutdown(c.command.get(), SHUT_RDWR);
         }},
        {"an operation the handler refuses",
         [](test::SpawnedChild& c, RawSupervisor& s) {
             s.exchange(c.command.get(), Op::hello);
             s.send(c.command.get(), Op::parakeetHandshake, "throw");
         }},
    };
    for (const auto& c : cases) {
        auto child = spawnTestChild();
        RawSupervisor supervisor;
        c.act(child, supervisor);
        EXPECT_EQ(describeStatus(child.wait()), "exited 74") << c.name;
    }
}

TEST(ChildProcess, StartsWithDevNullOnTheStandardDescriptorsAndOnlyTheInheritedOnes) {
    auto child = spawnTestChild();
    RawSupervisor supervisor;
    supervisor.exchange(child.command.get(), Op::hello);
    const auto reply = supervisor.exchange(child.command.get(), Op::parakeetHandshake, "fds");
    std::istringstream lines(std::string(reply.payload.begin(), reply.payload.end()));
    std::map<int, std::string> open;
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        open[std::stoi(line.substr(0, eq))] = line.substr(eq + 1);
    }
    ASSERT_EQ(open.size(), 6u) << std::string(reply.payload.begin(), reply.payload.end());
    for (int fd : {0, 1, 2}) EXPECT_EQ(open[fd], "/dev/null") << fd;
    EXPECT_EQ(open[10].rfind("socket:", 0), 0u);
    EXPECT_EQ(open[11].rfind("pipe:", 0), 0u);
    EXPECT_NE(open[12].find("child.lock"), std::string::npos);
}

TEST(ChildProcess, TheMemoryMonitorEndsTheChild) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> environment;
        const char* request;
        const char* status;
    };
    const std::vector<Case> cases{
        {"footprint over the ceiling", {{"VELNOR_TEST_CHILD_MEMORY_CEILING", std::to_string(96u << 20)}},
         "allocate 201326592", "exited 123"},
        {"footprint unreadable three times",
         {{"VELNOR_TEST_CHILD_MEMORY_CEILING", std::to_string(1u << 30)}, {"VELNOR_TEST_CHILD_SAMPLER_FAILS", "1"}},
         nullptr, "exited 122"},
    };
    for (const auto& c : cases) {
        ChildSpawnOptions options;
        options.environment = c.environment;
        auto child = spawnTestChild(options);
        if (c.request) {
            RawSupervisor supervisor;
            supervisor.exchange(child.command.get(), Op::hello);
            supervisor.send(child.command.get(), Op::parakeetTranscribe, c.request);
        }
        EXPECT_EQ(describeStatus(child.wait()), c.status) << c.name;
    }
}

TEST(ChildProcess, ModelResourcesSitBesideTheHelpersFolderOfTheInstallTree) {
    EXPECT_EQ(modelWorkerResourceDirectory("/opt/v/libexec/velnor/helpers/VelnorParakeetModelWorker"),
              std::filesystem::path("/opt/v/share/velnor"));
    EXPECT_EQ(modelWorkerResourceDirectory("/opt/v/tools/helpers/VelnorParakeetModelWorker"), std::nullopt);
}

}  // namespace
}  // namespace velnor

namespace velnor {
namespace {

// Standard error is /dev/null in a child: its fault line must reach the
// system journal, or, where none runs (as here), its private log file in
// the caches folder.
TEST(ChildProcess, TheFaultLineOfAShippedChildReachesItsLog) {
    if (platform::log::systemJournalAvailable())
        GTEST_SKIP() << "a system journal runs here; the child logs there, not to the file this test reads";
    const std::string caches = test::makeTempDir("child-log");
    ChildSpawnOptions options;
    options.program = VELNOR_DIARIZATION_CHILD_PATH;
    options.environment = {{"XDG_CACHE_HOME", caches}};
    auto child = spawnTestChild(options);
    const uint8_t junk[] = {'j', 'u', 'n', 'k'};
    writeFrame(child.command.get(), junk);
    EXPECT_EQ(describeStatus(child.wait()), "exited 74");

    const std::string path = caches + "/Velnor/VelnorDiarizationModelWorker.log";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << "no log file";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("fault tarnwick.Velnor.ModelWorker.diarization-child: "
                              "Disposable model child closed after a private transport failure"),
              std::string::npos)
        << text.str();
}

}  // namespace
}  // namespace velnor
