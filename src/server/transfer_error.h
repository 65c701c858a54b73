// What a failed transfer means, in the agent's own terms: libcurl's result
// code becomes an ErrorKind, and the kind the agent's Italian words for it.
// curl's own text stays only as a detail in brackets after them.
#pragma once

#include <curl/curl.h>

#include <string_view>

#include "base/result.h"

namespace zanto {

// What curl said about a transfer that brought no reply.
struct TransferFailure {
  CURLcode code = CURLE_OK;
  long systemError = 0;  // CURLINFO_OS_ERRNO: the errno of a failed connect, 0 when none
  long proxyStatus = 0;  // CURLINFO_HTTP_CONNECTCODE: a proxy's answer to CONNECT, 0 when none
};

ErrorKind transferErrorKind(const TransferFailure& failure);

// The agent's words for a kind, as "connessione rifiutata".
std::string_view transferWords(ErrorKind kind);

// "URL: WORDS (DETAIL)", of the failure's kind, where URL is already redacted
// and DETAIL is curl's error buffer (or, when empty, curl's text for the code).
Error transferError(std::string_view shownUrl, const TransferFailure& failure, std::string_view detail);

}  // namespace zanto
