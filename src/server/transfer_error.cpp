#include "server/transfer_error.h"

#include <cerrno>
#include <string>
#include <utility>

namespace zanto {

ErrorKind transferErrorKind(const TransferFailure& failure) {
  // A proxy that answers CONNECT with a refusal leaves curl with a receive
  // error, which is no broken connection.
  if (failure.proxyStatus >= 300) return ErrorKind::connectionRefused;
  switch (failure.code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::nameNotResolved;
    case CURLE_COULDNT_CONNECT:
      // curl keeps the connect's errno, which tells a refusal from no route.
      switch (failure.systemError) {
        case ECONNREFUSED:
          return ErrorKind::connectionRefused;
        case ETIMEDOUT:
          return ErrorKind::timeout;
        default:
          return ErrorKind::unreachable;
      }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::tls;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_PROXY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::protocol;
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_WRITE_ERROR:
      return ErrorKind::tooLarge;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return ErrorKind::invalidInput;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ErrorKind::io;
    default:
      return ErrorKind::other;
  }
}

std::string_view transferWords(ErrorKind kind) {
  static constexpr std::pair<ErrorKind, std::string_view> words[] = {
      {ErrorKind::timeout, "tempo scaduto"},
      {ErrorKind::connectionRefused, "connessione rifiutata"},
      {ErrorKind::unreachable, "server non raggiungibile"},
      {ErrorKind::nameNotResolved, "nome non risolto"},
      {ErrorKind::tls, "connessione TLS non riuscita"},
      {ErrorKind::protocol, "risposta non valida"},
      {ErrorKind::tooLarge, "risposta troppo grande"},
      {ErrorKind::invalidInput, "richiesta non valida"},
      {ErrorKind::io, "connessione interrotta"},
  };
  for (const auto& [listed, text] : words) {
    if (listed == kind) return text;
  }
  return "trasferimento non riuscito";
}

Error transferError(std::string_view shownUrl, const TransferFailure& failure, std::string_view detail) {
  const ErrorKind kind = transferErrorKind(failure);
  std::string text(shownUrl);
  text.append(": ").append(transferWords(kind)).append(" (");
  text.append(detail.empty() ? std::string_view(curl_easy_strerror(failure.code)) : detail).append(")");
  const int errorNumber = failure.code == CURLE_COULDNT_CONNECT ? static_cast<int>(failure.systemError) : 0;
  return Error{std::move(text), kind, errorNumber};
}

}  // namespace zanto
