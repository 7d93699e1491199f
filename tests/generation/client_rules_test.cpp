// The client's tables: service failures and their sentences, error
// categories, retry rules, Retry-After delays, form encoding; the request
// envelope and its header list; the budgeted send on virtual time.

#include <gtest/gtest.h>

#include <chrono>

#include "generation/client/proxy_client.h"
#include "generation/client/proxy_failure.h"
#include "generation/client/sources.h"
#include "generation/client/transport.h"
#include "platform/async/completion.h"
#include "platform/async/testing.h"
#include "platform/coding/errors.h"
#include "platform/log/log.h"
#include "tests/generation/golden_support.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using platform::net::DataResponse;
using platform::net::HTTPURLResponse;
using platform::net::URLError;
using platform::net::URLRequest;
using K = OpenAINoteServiceError::Kind;

HTTPURLResponse response(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return HTTPURLResponse{"https://proxy.example/x", status, std::move(headers)};
}

TEST(ProxyFailure, ServiceCodesAndComposedMessages) {
    struct Case {
        const char* name;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        const char* label;
        K kind;
        std::string message;
    } cases[] = {
        {"auth invalid", 401, {}, R"({"code":"authentication_invalid"})", "Note", K::authenticationRequired,
         "Velnor could not verify your sign-in. Your session is saved. Sign in again, then retry."},
        {"auth required", 401, {}, R"({"code":"authentication_required"})", "Note", K::authenticationRequired,
         "Velnor could not verify your sign-in. Your session is saved. Sign in again, then retry."},
        {"insufficient source", 422, {}, R"({"code":"insufficient_source","error":"any"})", "Note", K::sourceOutcome,
         "There isn't enough usable transcript content to create this note. Your transcript is saved."},
        {"workflow mismatch", 422, {}, R"({"code":"workflow_mismatch"})", "Note", K::sourceOutcome,
         "This looks like a professional meeting. Your transcript is saved. Create a Professional Meeting Summary?"},
        {"insufficient content", 422, {}, R"({"code":"insufficient_therapeutic_content"})", "Note",
         K::insufficientTherapeuticContent, OpenAINoteServiceError::messageFor(K::insufficientTherapeuticContent)},
        {"temporarily unavailable code", 503, {}, R"({"code":"note_generation_temporarily_unavailable"})", "Note",
         K::apiFailure, "Your transcript is saved. Try again in a few minutes."},
        {"429 with its own message", 429, {}, R"({"code":"rate","error":" Slow down. ","requestID":"R1"})", "Note",
         K::apiFailure, "Slow down. Request ID: R1"},
        {"502 unknown code", 502, {}, R"({"code":"x","error":"boom","requestID":"R2"})", "Note", K::apiFailure,
         "Velnor could not generate notes right now. Try again in a few minutes. If this keeps happening, contact "
         "Support with request ID R2."},
        {"503 html page", 503, {{"Content-Type", "text/html; charset=utf-8"}}, "<html>down</html>",
         "document generation", K::apiFailure,
         "Velnor could not generate the client document right now. Try again in a few minutes."},
        {"400 empty body with ids", 400,
         {{"x-velnor-aws-request-id", "A"}, {"apigw-requestid", "G"}, {"x-velnor-proxy-version", "V"}}, "", "Note",
         K::apiFailure, "The Note proxy returned HTTP 400. AWS request ID: A API Gateway request ID: G Proxy version: V"},
        {"400 empty body", 400, {}, "", "Note", K::apiFailure, "The Note proxy returned HTTP 400."},
        {"404 formulation", 404, {{"apigw-requestid", "G"}}, R"({"error":"Not Found"})", "formulation generation",
         K::apiFailure,
         "The deployed Velnor proxy does not yet support formulation generation. Deploy the current AWS proxy "
         "package, then try again. API Gateway request ID: G"},
        {"404 document", 404, {}, R"({"error":"Not Found"})", "document generation", K::apiFailure, "Not Found"},
        {"400 openai text", 400, {}, R"({"error":"OpenAI returned HTTP 500"})", "report generation", K::apiFailure,
         "Velnor could not generate the report right now. Try again in a few minutes."},
        {"400 unhandled code", 400, {}, R"({"code":"generation_proxy_unhandled_error","error":"x","requestID":"R3"})",
         "ask velnor", K::apiFailure,
         "Velnor could not answer that question right now. Try again in a few minutes. If this keeps happening, "
         "contact Support with request ID R3."},
        {"503 client history", 503, {}, "", "client history", K::apiFailure,
         "Velnor could not update this client's Running Formulation right now. Your session notes are still "
         "available, and Velnor will try again after the next successful note generation."},
        {"doctype body", 400, {}, "  <!DOCTYPE html>", "formulation generation", K::apiFailure,
         "Velnor could not generate the formulation right now. Try again in a few minutes."},
        {"500 plain text", 500, {}, "oops", "Note", K::apiFailure,
         "Velnor could not generate notes right now. Try again in a few minutes."},
    };
    for (const auto& c : cases) {
        const auto failure = makeProxyFailure(c.body, response(c.status, c.headers), c.label);
        EXPECT_EQ(failure.kind(), c.kind) << c.name;
        EXPECT_EQ(failure.message(), c.message) << c.name;
    }
}

TEST(ProxyFailure, CategoriesAndContentRefusals) {
    auto category = [](auto error) { return generationErrorCategory(std::make_exception_ptr(error)); };
    EXPECT_EQ(category(URLError(URLError::notConnectedToInternet)), "network_-1009");
    EXPECT_EQ(category(platform::coding::DecodingError(platform::coding::DecodingError::Kind::keyNotFound, "a", "b")),
              "decode_error");
    EXPECT_EQ(category(OpenAINoteServiceError(K::invalidResponse)), "velnor_generation_error");
    EXPECT_EQ(category(platform::async::CancellationError()), "CancellationError");

    auto refusal = [](auto error) { return isProcessNoteContentRefusal(std::make_exception_ptr(error)); };
    EXPECT_TRUE(refusal(OpenAINoteServiceError::sourceOutcome(ProcessNoteSourceOutcome::workflowMismatch)));
    EXPECT_TRUE(refusal(OpenAINoteServiceError(K::insufficientTherapeuticContent)));
    EXPECT_TRUE(refusal(OpenAINoteServiceError::generationJobFailed(
        OpenAINoteServiceError::messageFor(K::insufficientTherapeuticContent) + " More.")));
    EXPECT_FALSE(refusal(OpenAINoteServiceError::apiFailure("other")));
    EXPECT_FALSE(refusal(URLError(URLError::timedOut)));
}

TEST(RetryRules, Tables) {
    struct Case {
        std::exception_ptr error;
        bool transient, retryable, prepConnectivity;
    };
    const Case cases[] = {
        {std::make_exception_ptr(SessionPrepRecoveryFailure::rejected(429)), false, true, false},
        {std::make_exception_ptr(SessionPrepRecoveryFailure::rejected(503)), false, true, false},
        {std::make_exception_ptr(SessionPrepRecoveryFailure::rejected(400)), false, false, false},
        {std::make_exception_ptr(SessionPrepRecoveryFailure::rejected(600)), false, false, false},
        {std::make_exception_ptr(SessionPrepRecoveryFailure::pending()), false, true, true},
        {std::make_exception_ptr(SessionPrepRecoveryFailure::expired()), false, true, false},
        {std::make_exception_ptr(URLError(URLError::notConnectedToInternet)), true, true, true},
        {std::make_exception_ptr(URLError(URLError::timedOut)), true, true, true},
        {std::make_exception_ptr(URLError(URLError::dnsLookupFailed)), true, true, true},
        {std::make_exception_ptr(URLError(URLError::resourceUnavailable)), true, true, true},
        {std::make_exception_ptr(URLError(URLError::badServerResponse)), false, false, false},
        {std::make_exception_ptr(URLError(URLError::cancelled)), false, false, false},
        {std::make_exception_ptr(OpenAINoteServiceError::generationJobFailed("x")), false, true, false},
        {std::make_exception_ptr(OpenAINoteServiceError(K::invalidResponse)), false, false, false},
        {std::make_exception_ptr(NoteJobRecoveryError(NoteJobRecoveryError::Kind::waitingForConnection)), false, true,
         true},
        {std::make_exception_ptr(NoteJobRecoveryError(NoteJobRecoveryError::Kind::expired)), false, false, false},
        {std::make_exception_ptr(std::runtime_error("x")), false, false, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(isTransientConnectivityError(c.error), c.transient) << i;
        EXPECT_EQ(isRetryableGenerationFailure(c.error), c.retryable) << i;
        EXPECT_EQ(isSessionPrepConnectivityFailure(c.error), c.prepConnectivity) << i;
        ++i;
    }
}

TEST(RetryRules, RetryAfterDelayAndFormEncoding) {
    const auto now = *platform::foundation::Date::fromISO8601("2026-03-01T10:00:00Z");
    struct Case {
        std::optional<std::string> header;
        double expected;
    } cases[] = {
        {std::nullopt, 1}, {"0", 0.5}, {"3", 3}, {"120", 10}, {"-5", 1}, {"abc", 1}, {" 2.5 ", 2.5},
        {"0.1", 0.5}, {"7", 7}, {"45", 10}, {"inf", 1}, {"nan", 1}, {"-0", 0.5}, {"1e1", 10},
        {"Sun, 01 Mar 2026 10:00:04 GMT", 4}, {"Sun, 01 Mar 2026 09:59:00 GMT", 1}, {"Sun, 01 Mar 2026 10:00:04", 1},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(retryAfterDelay(c.header, now), c.expected) << c.header.value_or("<none>");

    EXPECT_EQ(formURLEncoded({{"code", "a/b c+d&e=f"}}), std::vector<std::string>{"code=a/b%20c%2Bd&e=f"});
    EXPECT_EQ(formURLEncoded({{"b", "1"}, {"a", "\u00e9"}}), (std::vector<std::string>{"b=1", "a=%C3%A9"}));
    EXPECT_TRUE(formURLEncoded({}).empty());
}

TEST(Sources, DictationAddendumAndParticipantScope) {
    EXPECT_FALSE(containsDictationAddendum(std::nullopt));
    EXPECT_TRUE(containsDictationAddendum("text Dictated by therapist more"));
    EXPECT_TRUE(containsDictationAddendum("line\n \tDictated by participant  \nmore"));
    EXPECT_FALSE(containsDictationAddendum("Dictated by participant."));
    EXPECT_FALSE(containsDictationAddendum("dictated by participant"));

    class Templates : public NoteTemplateLookup {
    public:
        std::optional<NoteTemplateSummary> templateWithID(const std::optional<std::string>& id) const override {
            if (id == "sup-custom") return NoteTemplateSummary{*id, NoteGenerationContext::clinicalSupervision};
            if (id == "couples-therapy-note") return NoteTemplateSummary{*id, NoteGenerationContext::therapy};
            return std::nullopt;
        }
    } templates;
    EXPECT_EQ(participantScope(templates, std::nullopt), NoteParticipantScope::singleClient);
    EXPECT_EQ(participantScope(templates, "sup-custom"), NoteParticipantScope::notApplicable);
    EXPECT_EQ(participantScope(templates, "couples-therapy-note"), NoteParticipantScope::couple);
    EXPECT_EQ(participantScope(templates, " couples-therapy-note "), NoteParticipantScope::couple);
    EXPECT_EQ(participantScope(templates, "professional-meeting-summary-note"), NoteParticipantScope::notApplicable);
    EXPECT_EQ(participantScope(templates, "other"), NoteParticipantScope::singleClient);
}

GenerationProxyClient::Dependencies dependencies(std::optional<std::string> base) {
    GenerationProxyClient::Dependencies d;
    d.configuration.proxyBaseURL = [base] { return base; };
    d.configuration.installID = [] { return std::string("install-1"); };
    d.configuration.appVersion = [] { return std::string("1.2.3"); };
    d.configuration.buildVersion = [] { return std::string("45"); };
    d.clock = GenerationPollingClock::over(std::make_shared<platform::foundation::ManualClock>());
    return d;
}

TEST(Envelope, HeadersInOrderAndConfigurationChecks) {
    const GenerationProxyClient client(dependencies("https://proxy.example.com/v1/"));
    const auto request = client.makeRequest(
        {"generate-session-prep", "0E9F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B", "6F1C2D3E-4A5B-4C6D-8E7F-9A0B1C2D3E4F", true},
        GenerationCredentials{"token-1"}, "{}");
    EXPECT_EQ(request.url, "https://proxy.example.com/v1/generate-session-prep");
    EXPECT_EQ(request.httpMethod, "POST");
    EXPECT_EQ(request.timeoutInterval, 60);
    std::string lines;
    for (const auto& [name, value] : request.headers) lines += name + ": " + value + "\n";
    test::expectGolden("headers_session_prep.txt", lines);

    const auto plain = client.makeRequest({"ask-velnor", "ID", std::nullopt, false}, GenerationCredentials{"t"}, "{}");
    EXPECT_FALSE(plain.value("X-Velnor-Session-ID"));
    EXPECT_FALSE(plain.value("X-Velnor-Async-Generation"));
    EXPECT_EQ(plain.value("X-Velnor-Bundle-ID"), "tarnwick.Velnor");
    EXPECT_EQ(plain.value("X-Velnor-Request-Type"), "ask_velnor");

    auto kindOf = [](const GenerationProxyClient& c, std::optional<GenerationCredentials> credentials) {
        try {
            c.checkConfigured(credentials);
        } catch (const OpenAINoteServiceError& e) {
            return std::optional(e.kind());
        }
        return std::optional<K>();
    };
    EXPECT_EQ(kindOf(GenerationProxyClient(dependencies(std::nullopt)), std::nullopt), K::missingProxyURL);
    EXPECT_EQ(kindOf(GenerationProxyClient(dependencies("http://proxy.example.com")), GenerationCredentials{"t"}),
              K::missingProxyURL);
    EXPECT_EQ(kindOf(GenerationProxyClient(dependencies("  ")), GenerationCredentials{"t"}), K::missingProxyURL);
    EXPECT_EQ(kindOf(GenerationProxyClient(dependencies("http://127.0.0.1:9")), GenerationCredentials{"t"}),
              std::nullopt);
    EXPECT_EQ(kindOf(client, std::nullopt), K::missingAuthentication);
    EXPECT_EQ(generationRoutes().size(), 12u);
}

TEST(Envelope, AnswerLogLine) {
    auto memory = std::make_shared<platform::log::MemorySink>();
    platform::log::LogConfiguration c;
    c.toStderr = false;
    c.memory = memory;
    platform::log::configureLogging(c);
    const GenerationProxyClient client(dependencies("https://proxy.example.com"));
    const DataResponse empty{"", response(200)};
    client.logProxyResponse(empty, "REQ-1", "Note");
    const DataResponse full{"abc", response(200, {{"content-type", "application/json"}, {"X-Velnor-Proxy-Version", "7"},
                                                  {"x-velnor-aws-request-id", "A"}, {"APIGW-REQUESTID", "G"}})};
    client.logProxyResponse(full, "REQ-2", "Document generation");
    const auto lines = memory->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "info tarnwick.Velnor.NoteGeneration: Note proxy response requestID=REQ-1 status=200 "
                        "contentType=unknown proxyVersion=missing awsRequestID=missing apiGatewayRequestID=missing "
                        "responseBytes=0");
    EXPECT_EQ(lines[1], "info tarnwick.Velnor.NoteGeneration: Document generation proxy response requestID=REQ-2 "
                        "status=200 contentType=application/json proxyVersion=7 awsRequestID=A apiGatewayRequestID=G "
                        "responseBytes=3");
    EXPECT_THROW(client.checkAnswer(DataResponse{"", response(400)}, "R", "Note", "Note"), OpenAINoteServiceError);
}

// A data function the test finishes by hand; it honours cancellation.
struct ManualExchange {
    int calls = 0;
    std::optional<URLRequest> last;
    std::shared_ptr<platform::async::detail::Completion<DataResponse>> pending;

    GenerationHTTPTransport transport() {
        return GenerationHTTPTransport{[this](URLRequest request, platform::async::CancellationToken token)
                                           -> QCoro::Task<DataResponse> {
            ++calls;
            last = request;
            pending = std::make_shared<platform::async::detail::Completion<DataResponse>>();
            auto mine = pending;
            auto registration = token.onCancel([mine] {
                mine->fail(std::make_exception_ptr(platform::async::CancellationError()));
            });
            co_return co_await platform::async::detail::Completion<DataResponse>::wait(mine, true);
        }};
    }
};

class BudgetedSendTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::foundation::ManualClock> manual = std::make_shared<platform::foundation::ManualClock>();
    GenerationPollingClock clock = GenerationPollingClock::over(manual);
    ManualExchange exchange;
    GenerationHTTPTransport transport = exchange.transport();

    GenerationRequestBudget budget(double secondsLeft) { return {clock, clock.now() + secondsLeft}; }
    std::optional<GenerationJobPollerFailure::Kind> pollerFailure(QCoro::Task<DataResponse> task) {
        try {
            platform::async::test::runToCompletion(std::move(task));
        } catch (const GenerationJobPollerFailure& e) {
            return e.kind();
        }
        return std::nullopt;
    }
};

TEST_F(BudgetedSendTest, LimitCutToTheBudgetAndAnswerReturned) {
    auto task = transport.send(URLRequest{}, budget(5), 20);
    platform::async::test::drainEvents();
    ASSERT_EQ(exchange.calls, 1);
    EXPECT_DOUBLE_EQ(exchange.last->timeoutInterval, 5);
    manual->advance(2s);
    exchange.pending->complete(DataResponse{"ok", response(200)});
    EXPECT_EQ(platform::async::test::waitFor(task).data, "ok");
}

TEST_F(BudgetedSendTest, NothingSentWithoutTimeLeft) {
    EXPECT_EQ(pollerFailure(transport.send(URLRequest{}, budget(5), 0)), GenerationJobPollerFailure::Kind::deadlineExceeded);
    EXPECT_EQ(pollerFailure(transport.send(URLRequest{}, budget(5), -1)), GenerationJobPollerFailure::Kind::deadlineExceeded);
    EXPECT_EQ(pollerFailure(transport.send(URLRequest{}, budget(5), std::numeric_limits<double>::quiet_NaN())),
              GenerationJobPollerFailure::Kind::deadlineExceeded);
    EXPECT_EQ(pollerFailure(transport.send(URLRequest{}, budget(-5), 20)), GenerationJobPollerFailure::Kind::deadlineExceeded);
    EXPECT_EQ(exchange.calls, 0);
}

TEST_F(BudgetedSendTest, SlowExchangeEndsAtTheLimitWithTimedOut) {
    auto task = transport.send(URLRequest{}, budget(30), 10);
    platform::async::test::drainEvents();
    manual->advance(9s);
    platform::async::test::drainEvents();
    EXPECT_FALSE(task.isReady());
    manual->advance(1s);
    try {
        platform::async::test::waitFor(task);
        FAIL() << "a slow exchange returned";
    } catch (const URLError& e) {
        EXPECT_EQ(e.urlCode(), URLError::timedOut);
    }
}

TEST_F(BudgetedSendTest, AnswerAtTheDeadlineIsDropped) {
    auto task = transport.send(URLRequest{}, budget(5), 20);
    platform::async::test::drainEvents();
    // The clock reaches the deadline and the answer lands in the same instant.
    exchange.pending->complete(DataResponse{"late", response(200)});
    manual->advance(5s);
    EXPECT_EQ(pollerFailure(std::move(task)), GenerationJobPollerFailure::Kind::deadlineExceeded);
}

TEST_F(BudgetedSendTest, CancellationEndsTheSend) {
    platform::async::CancellationSource source;
    auto task = transport.send(URLRequest{}, budget(30), 10, source.token());
    platform::async::test::drainEvents();
    source.cancel();
    EXPECT_THROW(platform::async::test::waitFor(task), platform::async::CancellationError);
}

TEST_F(BudgetedSendTest, SpeakerRoleRetryWait) {
    struct Case {
        double secondsLeft;
        std::optional<std::string> retryAfter;
        double slept;
    } cases[] = {{3, "120", 3}, {30, "0.1", 0.5}, {30, "7", 7}, {30, "45", 10}, {30, std::nullopt, 1}};
    for (const auto& c : cases) {
        std::optional<HTTPURLResponse> answer = response(429);
        if (c.retryAfter) answer->headers.emplace_back("Retry-After", *c.retryAfter);
        const double start = clock.now();
        auto task = waitBeforeSpeakerRoleRetry(answer, budget(c.secondsLeft));
        platform::async::test::drainEvents();
        manual->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.slept - 0.01)));
        platform::async::test::drainEvents();
        EXPECT_FALSE(task.isReady()) << c.slept;
        manual->advance(20ms);
        platform::async::test::waitFor(task);
        EXPECT_NEAR(clock.now() - start, c.slept + 0.01, 1e-6);
    }
    try {
        platform::async::test::runToCompletion(waitBeforeSpeakerRoleRetry(std::nullopt, budget(-1)));
        FAIL();
    } catch (const OpenAINoteServiceError& e) {
        EXPECT_EQ(e.message(), "Speaker role classification could not complete before its deadline.");
    }
}

}  // namespace
}  // namespace velnor

#include "generation/client/connection_monitor.h"

namespace velnor {
namespace {

TEST(ConnectionMonitor, CountsReturnsOfTheNetwork) {
    GenerationConnectionMonitor monitor(false);
    std::vector<uint64_t> seen;
    monitor.onRecovery([&](uint64_t g) { seen.push_back(g); });
    monitor.apply(true);
    EXPECT_EQ(monitor.recoveryGeneration(), 1u);
    monitor.apply(true);
    EXPECT_EQ(monitor.recoveryGeneration(), 1u);
    monitor.apply(false);
    EXPECT_FALSE(monitor.connected());
    monitor.apply(true);
    EXPECT_EQ(monitor.recoveryGeneration(), 2u);
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
}

TEST(ConnectionMonitor, WithoutMonitoringNothingChanges) {
    GenerationConnectionMonitor monitor(false);
    platform::async::test::drainEvents();
    EXPECT_EQ(monitor.recoveryGeneration(), 0u);
    // With monitoring on, a machine without a network backend reports nothing;
    // with one, at most the first usable path is counted.
    GenerationConnectionMonitor live(true);
    platform::async::test::drainEvents();
    EXPECT_LE(live.recoveryGeneration(), 1u);
}

}  // namespace
}  // namespace velnor
