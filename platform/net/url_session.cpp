#include "platform/net/url_session.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <QCoroSignal>

namespace platform::net {

namespace {

URLError::Code mapNetworkError(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError: return URLError::cannotConnectToHost;
    case QNetworkReply::RemoteHostClosedError: return URLError::networkConnectionLost;
    case QNetworkReply::HostNotFoundError: return URLError::cannotFindHost;
    case QNetworkReply::TimeoutError: return URLError::timedOut;
    case QNetworkReply::OperationCanceledError: return URLError::cancelled;
    case QNetworkReply::SslHandshakeFailedError: return URLError::secureConnectionFailed;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError: return URLError::notConnectedToInternet;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError: return URLError::httpTooManyRedirects;
    case QNetworkReply::ProtocolUnknownError: return URLError::unsupportedURL;
    default: break;
    }
    if (error >= QNetworkReply::ProxyConnectionRefusedError && error <= QNetworkReply::UnknownProxyError)
        return URLError::cannotConnectToHost;
    return URLError::badServerResponse;
}

// Transport-level failures, as opposed to HTTP statuses that are answers.
// A protocol failure (a malformed or undecodable body) is never a status.
bool isTransportError(QNetworkReply::NetworkError error) {
    return (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
           error == QNetworkReply::ProtocolFailure;
}

}  // namespace

URLSession::URLSession() : manager_(std::make_unique<QNetworkAccessManager>()) {
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

URLSession::~URLSession() = default;

URLSession& URLSession::shared() {
    static URLSession* session = new URLSession();  // lives as long as the process
    return *session;
}

QCoro::Task<DataResponse> URLSession::data(URLRequest request, async::CancellationToken token) {
    token.throwIfCancelled();
    const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) throw URLError(URLError::badURL);
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) throw URLError(URLError::unsupportedURL);

    QNetworkRequest qrequest(url);
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Our own cap applies to the decoded body, however well it compressed.
    qrequest.setDecompressedSafetyCheckThreshold(-1);
    for (const auto& [name, value] : request.headers)
        qrequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));

    QNetworkReply* raw = manager_->sendCustomRequest(qrequest, QByteArray::fromStdString(request.httpMethod),
                                                     QByteArray::fromStdString(request.httpBody));
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(raw, [](QNetworkReply* r) { r->deleteLater(); });
    QPointer<QNetworkReply> guard(raw);

    struct Outcome {
        bool timedOut = false;
        bool tooLarge = false;
        bool cancelled = false;
        std::string body;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::size_t cap = request.maximumResponseBytes;

    auto readSome = [raw, outcome, cap] {
        const QByteArray chunk = raw->readAll();
        outcome->body.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        if (outcome->body.size() > cap && !outcome->tooLarge) {
            outcome->tooLarge = true;
            raw->abort();
        }
    };
    QObject::connect(raw, &QNetworkReply::readyRead, raw, readSome);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, outcome, cap] {
        const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toULongLong() > cap && !outcome->tooLarge) {
            outcome->tooLarge = true;
            raw->abort();
        }
    });

    QTimer timer;
    timer.setSingleShot(true);
    const double seconds = request.timeoutInterval;
    const int ms = seconds <= 0 ? 0 : (seconds > 2e6 ? 2000000000 : static_cast<int>(seconds * 1000.0));
    QObject::connect(&timer, &QTimer::timeout, raw, [raw, outcome] {
        outcome->timedOut = true;
        raw->abort();
    });
    timer.start(ms);

    // The handler may run on any thread; the abort runs on the reply's own.
    auto registration = token.onCancel([guard, outcome] {
        QNetworkReply* target = guard.data();
        if (!target) return;
        QMetaObject::invokeMethod(
            target,
            [guard, outcome] {
                outcome->cancelled = true;
                if (guard) guard->abort();
            },
            Qt::QueuedConnection);
    });

    if (!raw->isFinished()) co_await qCoro(raw, &QNetworkReply::finished);
    timer.stop();
    registration.remove();
    if (!outcome->tooLarge && !outcome->timedOut && !outcome->cancelled) readSome();

    if (outcome->cancelled || token.isCancelled()) throw async::CancellationError();
    if (outcome->timedOut) throw URLError(URLError::timedOut);
    if (outcome->tooLarge) throw URLError(URLError::dataLengthExceedsMaximum);
    const QNetworkReply::NetworkError error = raw->error();
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportError(error) || !status.isValid()) {
        throw URLError(isTransportError(error) ? mapNetworkError(error) : URLError::badServerResponse,
                       raw->errorString().toStdString());
    }
    DataResponse out;
    out.data = std::move(outcome->body);
    out.response.url = request.url;
    out.response.statusCode = status.toInt();
    for (const auto& [name, value] : raw->rawHeaderPairs())
        out.response.headers.emplace_back(name.toStdString(), value.toStdString());
    co_return out;
}

}  // namespace platform::net
