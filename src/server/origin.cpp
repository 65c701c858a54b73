#include "server/origin.h"

#include <curl/curl.h>

#include "base/text.h"
#include "server/curl_handles.h"
#include "server/server_url.h"

namespace zanto {
namespace {

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
  const curl::Text owned(text);
  return owned.get();
}

}  // namespace

Result<Origin> parseOrigin(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return Error{"URL non valido: contiene un byte NUL"};
  const std::string text(url);
  const curl::Url handle(curl_url());
  if (!handle) return Error{"URL non valido \"" + redactedUrl(text) + "\": memoria esaurita"};
  // Any scheme parses, so that one this libcurl was built without gets the
  // error below, which names it, rather than libcurl's own.
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK)
    return Error{"URL non valido \"" + redactedUrl(text) + "\": " + curl_url_strerror(code)};
  Origin origin{asciiLower(urlPart(handle.get(), CURLUPART_SCHEME, 0)),
                asciiLower(urlPart(handle.get(), CURLUPART_HOST, 0)),
                urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (origin.scheme != "http" && origin.scheme != "https") {
    return Error{"schema \"" + origin.scheme + "\" non supportato nell'URL \"" + redactedUrl(text) + "\""};
  }
  return origin;
}

}  // namespace zanto
