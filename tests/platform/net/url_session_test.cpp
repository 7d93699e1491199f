// The HTTP layer against servers on 127.0.0.1: whole answers with their
// headers, redirects left unfollowed, time limits, dropped and refused
// connections, the size cap and cancellation.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/loopback_http_server.h"

#include <QCoreApplication>

#include "platform/async/testing.h"
#include "platform/net/url_session.h"

namespace platform::net {
namespace {

using namespace std::chrono_literals;
using async::test::runToCompletion;

using LoopbackServer = velnor::test::LoopbackHttpServer;

URLRequest req(std::string url) {
    URLRequest r;
    r.url = std::move(url);
    return r;
}

URLError::Code failureCode(URLSession& session, URLRequest request) {
    try {
        runToCompletion(session.data(std::move(request)));
    } catch (const URLError& e) {
        return e.urlCode();
    }
    return URLError::unknown;
}

TEST(URLSessionTest, AnswerArrivesWholeWithCaseInsensitiveHeaders) {
    LoopbackServer server;
    std::string seenBody, seenAuthorization, seenKey;
    const std::string big(200000, 'x');
    server.server().Post("/generate", [&](const httplib::Request& req, httplib::Response& res) {
        seenBody = req.body;
        seenAuthorization = req.get_header_value("Authorization");
        seenKey = req.get_header_value("Idempotency-Key");
        res.set_header("x-velnor-proxy-version", "3.1");
        res.status = 503;
        res.set_content(big, "application/json");
    });
    server.start();
    URLSession session;
    URLRequest request;
    request.url = server.url("/generate");
    request.httpMethod = "POST";
    request.headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", "ABC"}, {"Authorization", "Bearer t"}};
    request.httpBody = R"({"a":1})";
    const DataResponse answer = runToCompletion(session.data(request));
    EXPECT_EQ(answer.response.statusCode, 503);
    EXPECT_EQ(answer.data, big);
    EXPECT_EQ(answer.response.value("X-Velnor-Proxy-Version"), "3.1");
    EXPECT_EQ(answer.response.value("content-TYPE"), "application/json");
    EXPECT_FALSE(answer.response.value("apigw-requestid"));
    EXPECT_EQ(seenBody, R"({"a":1})");
    EXPECT_EQ(seenAuthorization, "Bearer t");
    EXPECT_EQ(seenKey, "ABC");
}

TEST(URLSessionTest, RedirectToAnotherHostIsNotFollowed) {
    LoopbackServer elsewhere;
    std::atomic<int> stolen{0};
    elsewhere.server().Post("/steal", [&](const httplib::Request&, httplib::Response& res) {
        ++stolen;
        res.set_content("{}", "application/json");
    });
    elsewhere.start();
    LoopbackServer server;
    server.server().Post("/generate", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(elsewhere.url("/steal"), 307);
    });
    server.start();
    URLSession session;
    URLRequest request = req(server.url("/generate"));
    request.httpMethod = "POST";
    request.headers = {{"Authorization", "Bearer secret"}};
    request.httpBody = "{}";
    const DataResponse answer = runToCompletion(session.data(request));
    EXPECT_EQ(answer.response.statusCode, 307);
    EXPECT_EQ(stolen.load(), 0);
}

TEST(URLSessionTest, TimeLimitEndsASlowAnswer) {
    LoopbackServer server;
    server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        server.hold();
        res.set_content("late", "text/plain");
    });
    server.start();
    URLSession session;
    URLRequest request = req(server.url("/slow"));
    request.timeoutInterval = 0.2;
    EXPECT_EQ(failureCode(session, request), URLError::timedOut);
}

TEST(URLSessionTest, SizeCapFailsTheAnswer) {
    LoopbackServer server;
    server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(5000, 'b'), "text/plain");
    });
    server.server().Get("/compressed", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string((1u << 20) + 1, ' '), "application/json");  // gzip when asked
    });
    server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            const std::string chunk(1000, 'c');
            for (int i = 0; i < 5; ++i) sink.write(chunk.data(), chunk.size());
            sink.done();
            return true;
        });
    });
    server.start();
    URLSession session;
    URLRequest request = req(server.url("/big"));
    request.maximumResponseBytes = 4999;
    EXPECT_EQ(failureCode(session, request), URLError::dataLengthExceedsMaximum);
    request.url = server.url("/chunked");
    EXPECT_EQ(failureCode(session, request), URLError::dataLengthExceedsMaximum);
    request.maximumResponseBytes = 5000;
    EXPECT_EQ(runToCompletion(session.data(request)).data.size(), 5000u);
    // A compressed answer counts by its decoded size.
    request.url = server.url("/compressed");
    request.maximumResponseBytes = 1u << 20;
    EXPECT_EQ(failureCode(session, request), URLError::dataLengthExceedsMaximum);
}

// Accepts one connection, reads the request, writes prefix and closes.
class DroppingServer {
public:
    explicit DroppingServer(std::string prefix) : prefix_(std::move(prefix)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Every connection is dropped, also the client's own retry.
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                char buffer[4096];
                (void)::recv(c, buffer, sizeof buffer, 0);
                if (!prefix_.empty()) (void)::send(c, prefix_.data(), prefix_.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~DroppingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

private:
    std::string prefix_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(URLSessionTest, DroppedAndRefusedConnectionsMapToTheirCodes) {
    URLSession session;
    {
        DroppingServer dropping("");
        EXPECT_EQ(failureCode(session, req(dropping.url())), URLError::networkConnectionLost);
    }
    {
        DroppingServer midBody("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
        EXPECT_EQ(failureCode(session, req(midBody.url())), URLError::networkConnectionLost);
    }
    int port;
    {
        // A port that was free a moment ago and has no listener now.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        ::close(fd);
    }
    EXPECT_EQ(failureCode(session, req("http://127.0.0.1:" + std::to_string(port) + "/")),
              URLError::cannotConnectToHost);
    EXPECT_EQ(failureCode(session, req("ftp://127.0.0.1/x")), URLError::unsupportedURL);
}

TEST(URLSessionTest, CancellationAbortsTheExchange) {
    LoopbackServer server;
    server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        server.hold();
        res.set_content("late", "text/plain");
    });
    server.start();
    URLSession session;
    async::CancellationSource source;
    auto task = session.data(req(server.url("/slow")), source.token());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!server.entered() && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(server.entered());
    source.cancel();
    EXPECT_THROW(async::test::waitFor(task), async::CancellationError);
    async::CancellationSource already;
    already.cancel();
    EXPECT_THROW(runToCompletion(session.data(req(server.url("/slow")), already.token())),
                 async::CancellationError);
}

TEST(URLTest, SecureOrLoopbackAddresses) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://proxy.example.com/v1", true}, {"http://proxy.example.com/v1", false},
        {"http://127.0.0.1:8080/", true},       {"http://localhost:9/", true},
        {"http://[::1]:9/", true},              {"http://10.0.0.1/", false},
        {"ftp://127.0.0.1/", false},            {"", false},
        {"not a url", false},                   {"https://", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSecureOrLoopbackURL(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace platform::net
