// The client's envelope and answer check over the real transport against a
// cpp-httplib double of the service on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/loopback_http_server.h"

#include <QCoreApplication>

#include "generation/client/proxy_client.h"
#include "generation/process_note.h"
#include "platform/async/testing.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;

using ServiceDouble = velnor::test::LoopbackHttpServer;

GenerationProxyClient makeClient(const std::string& base, std::shared_ptr<platform::foundation::ManualClock> clock,
                                 std::size_t maximumResponseBytes = 1u << 20) {
    GenerationProxyClient::Dependencies d;
    d.configuration.maximumResponseBytes = maximumResponseBytes;
    d.configuration.proxyBaseURL = [base] { return std::optional<std::string>(base); };
    d.clock = GenerationPollingClock::over(std::move(clock));
    return GenerationProxyClient(std::move(d));
}

platform::net::DataResponse exchange(const GenerationProxyClient& client, const std::string& route,
                                     const std::string& body) {
    const auto request = client.makeRequest({route, "REQ-1", std::nullopt, false}, GenerationCredentials{"tok"}, body);
    return platform::async::test::runToCompletion(client.transport().data(request, {}));
}

TEST(ClientLoopback, AnswerReachesTheCheckWhole) {
    ServiceDouble service;
    std::string seenAuthorization, seenRoute, seenBody;
    std::string note = R"({"requestID":"REQ-1","process_note":{"title":"T","template_id":"x","sections":[)";
    for (int i = 0; i < 2000; ++i) note += std::string(i ? "," : "") + R"({"heading":"H","content":"Content line."})";
    note += "]}}";
    service.server().Post("/generate-process-note", [&](const httplib::Request& req, httplib::Response& res) {
        seenAuthorization = req.get_header_value("Authorization");
        seenRoute = req.get_header_value("X-Velnor-Route");
        seenBody = req.body;
        res.set_content(note, "application/json");
    });
    service.start();
    auto clock = std::make_shared<platform::foundation::ManualClock>();
    const auto client = makeClient(service.base(), clock);
    const auto answer = exchange(client, "generate-process-note", R"({"requestID":"REQ-1"})");
    client.checkAnswer(answer, "REQ-1", "Note", "Note");
    const auto body = json::decode<ProxyProcessNoteResponseBody>(answer.data);
    ASSERT_TRUE(body.processNote);
    EXPECT_EQ(body.processNote->sections.size(), 2000u);
    EXPECT_EQ(seenAuthorization, "Bearer tok");
    EXPECT_EQ(seenRoute, "generate-process-note");
    EXPECT_EQ(seenBody, R"({"requestID":"REQ-1"})");
}

TEST(ClientLoopback, RedirectIsAnAnswerNotFollowed) {
    ServiceDouble elsewhere;
    std::atomic<int> stolen{0};
    elsewhere.server().Post("/steal", [&](const httplib::Request&, httplib::Response& res) {
        ++stolen;
        res.set_content("{}", "application/json");
    });
    elsewhere.start();
    ServiceDouble service;
    service.server().Post("/ask-velnor", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(elsewhere.base() + "/steal", 307);
    });
    service.start();
    const auto client = makeClient(service.base(), std::make_shared<platform::foundation::ManualClock>());
    const auto answer = exchange(client, "ask-velnor", "{}");
    try {
        client.checkAnswer(answer, "REQ-1", "Ask Velnor", "ask velnor");
        FAIL();
    } catch (const OpenAINoteServiceError& e) {
        EXPECT_EQ(e.message(), "The ask velnor proxy returned HTTP 307.");
    }
    EXPECT_EQ(stolen.load(), 0);
}

TEST(ClientLoopback, OversizedAnswerIsInvalidResponse) {
    ServiceDouble service;
    service.server().Post("/generate-document", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(4097, ' '), "application/json");
    });
    service.start();
    const auto client = makeClient(service.base(), std::make_shared<platform::foundation::ManualClock>(), 4096);
    try {
        (void)exchange(client, "generate-document", "{}");
        FAIL();
    } catch (const OpenAINoteServiceError& e) {
        EXPECT_EQ(e.kind(), OpenAINoteServiceError::Kind::invalidResponse);
    }
}

TEST(ClientLoopback, SlowAnswerEndsAtTheBudget) {
    ServiceDouble service;
    service.server().Post("/generation-job-status", [&](const httplib::Request&, httplib::Response& res) {
        service.hold();
        res.set_content("{}", "application/json");
    });
    service.start();
    auto clock = std::make_shared<platform::foundation::ManualClock>();
    const auto client = makeClient(service.base(), clock);
    const auto request =
        client.makeRequest({"generation-job-status", "REQ-1", std::nullopt, false}, GenerationCredentials{"t"}, "{}");
    const GenerationRequestBudget budget{client.clock(), client.clock().now() + 5};
    auto task = client.transport().send(request, budget, 30);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!service.entered() && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(service.entered());
    clock->advance(5s);
    try {
        platform::async::test::waitFor(task);
        FAIL();
    } catch (const platform::net::URLError& e) {
        EXPECT_EQ(e.urlCode(), platform::net::URLError::timedOut);
    }
}

TEST(ClientLoopback, UnreachableServiceIsATransientFailure) {
    // A port that was free a moment ago and has no listener now.
    std::string base;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        ::close(fd);
    }
    const auto client = makeClient(base, std::make_shared<platform::foundation::ManualClock>());
    try {
        (void)exchange(client, "ask-velnor", "{}");
        FAIL();
    } catch (const platform::net::URLError& e) {
        EXPECT_EQ(e.urlCode(), platform::net::URLError::cannotConnectToHost);
        EXPECT_TRUE(isTransientConnectivityError(std::current_exception()));
    }
}

}  // namespace
}  // namespace velnor
