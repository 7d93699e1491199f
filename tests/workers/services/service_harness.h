#pragma once

// Runs a worker service program as a real service process: a private install
// tree whose helpers folder holds the test child under both child names,
// private application folders, and a wrapper that records the service's exit
// status each time the service process ends.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/xpc/connection.h"
#include "platform/xpc/service_directory.h"
#include "speech/records/wire_coding.h"
#include "tests/platform/xpc/test_support.h"
#include "tests/support/test_env.h"
#include "workers/services/service_protocol.h"
#include "workers/supervisor/exit_report.h"

namespace velnor::servicetest {

namespace fs = std::filesystem;
using platform::xpc::XPCConnection;
using platform::xpc::XPCResult;

class ServiceHarness {
public:
    // handshakeVariant: how the test child breaks its handshake replies
    // (empty: it does not). childProgram replaces the test child.
    explicit ServiceHarness(const std::string& serviceProgram, const std::string& handshakeVariant = "",
                            const std::string& childProgram = VELNOR_SERVICE_TEST_CHILD_PATH) {
        root_ = fs::path(velnor::test::makeTempDir("service"));
        const fs::path helpers = root_ / "install/libexec/velnor/helpers";
        fs::create_directories(helpers);
        for (auto name : {kParakeetModelWorkerProgram, kDiarizationModelWorkerProgram})
            fs::copy_file(childProgram, helpers / name);
        caches_ = root_ / "cache";
        statusFile_ = root_ / "exit-statuses";

        // The service program is spawned with our environment, and its child
        // with the service's.
        ::setenv("VELNOR_INSTALL_ROOT", (root_ / "install").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", caches_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        if (handshakeVariant.empty()) {
            ::unsetenv("VELNOR_SERVICE_TEST_HANDSHAKE");
        } else {
            ::setenv("VELNOR_SERVICE_TEST_HANDSHAKE", handshakeVariant.c_str(), 1);
        }

        // Runs the service beside itself, hands it the control socket, keeps
        // no copy of that socket (so the launcher sees the service end), and
        // records its status.
        const fs::path wrapper = root_ / "service.sh";
        {
            std::ofstream out(wrapper);
            out << "#!/bin/sh\n'" << serviceProgram << "' &\nservice=$!\nexec 3<&-\nwait \"$service\"\necho $? >> '"
                << statusFile_.string() << "'\n";
        }
        fs::permissions(wrapper, fs::perms::owner_all);

        static int runs = 0;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        serviceName_ = std::string("tarnwick.Velnor.Test.") + info->name() + "." + std::to_string(++runs);
        platform::xpc::ServiceDirectory::registerService(serviceName_, wrapper.string());
    }

    // A broken handshake must not follow the next test of this process
    // into the children it starts.
    ~ServiceHarness() { ::unsetenv("VELNOR_SERVICE_TEST_HANDSHAKE"); }
    ServiceHarness(const ServiceHarness&) = delete;
    ServiceHarness& operator=(const ServiceHarness&) = delete;

    std::shared_ptr<XPCConnection> connect() const {
        auto connection = XPCConnection::toService(serviceName_);
        connection->resume();
        return connection;
    }

    const fs::path& caches() const { return caches_; }
    const std::string& serviceName() const { return serviceName_; }
    // The program registered under serviceName() (a wrapper of the service).
    fs::path launcherProgram() const { return root_ / "service.sh"; }
    fs::path reportPath(VelnorModelWorkerKind kind) const {
        return caches_ / "Velnor" / std::string(kSupervisorFolderName) / (rawValue(kind) + "-previous-exit.plist");
    }
    VelnorModelWorkerExitReportStore store(VelnorModelWorkerKind kind) const {
        return VelnorModelWorkerExitReportStore(kind, caches_ / "Velnor");
    }

    // The statuses of the service processes that have ended, in order.
    std::vector<int> exitStatuses() const {
        std::vector<int> statuses;
        std::ifstream in(statusFile_);
        for (int status; in >> status;) statuses.push_back(status);
        return statuses;
    }
    // Waits until count service processes have ended.
    bool waitForExits(std::size_t count) const {
        return xpctest::eventually([&] { return exitStatuses().size() >= count; });
    }

private:
    fs::path root_;
    fs::path caches_;
    fs::path statusFile_;
    std::string serviceName_;
};

// One call; its result, or a timeout error after the test deadline.
inline XPCResult call(XPCConnection& connection, std::string_view selector, const Bytes& primary,
                      std::optional<Bytes> secondary = std::nullopt) {
    return xpctest::call(connection, std::string(selector), primary, std::move(secondary));
}

// Dates come back from a property list within 1.5 microseconds.
inline void expectSameReport(const VelnorModelWorkerExitReport& actual, const VelnorModelWorkerExitReport& expected) {
    auto a = actual;
    auto e = expected;
    EXPECT_NEAR(a.occurredAt.timeIntervalSinceReferenceDate(), e.occurredAt.timeIntervalSinceReferenceDate(), 2e-6);
    a.occurredAt = e.occurredAt;
    EXPECT_EQ(a, e);
}

template <class R>
R decodeReply(const XPCResult& result) {
    if (!result.ok()) throw std::runtime_error(std::string("call failed: ") + result.error->what());
    return decodeWireRecord<R>(*result.reply);
}

}  // namespace velnor::servicetest
