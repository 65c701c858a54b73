#include "server/server_url.h"

#include <algorithm>
#include <utility>

namespace zanto {

Result<ServerUrl> ServerUrl::parse(std::string_view text) {
  Result<Origin> origin = parseOrigin(text);
  if (!origin) return Error{origin.error().message, ErrorKind::invalidInput};
  return ServerUrl(std::string(text), std::move(origin).value());
}

Result<ServerUrl> ServerUrl::parseBase(std::string_view text) {
  Result<ServerUrl> url = parse(text);
  // Outside a query or a fragment neither character stands unescaped in a
  // URL that parses, so either one starts them.
  if (url && text.find_first_of("?#") != std::string_view::npos) {
    return Error{
        "l'URL del server \"" + redactedUrl(text) + "\" non può contenere una query (?) o un frammento (#)",
        ErrorKind::invalidInput};
  }
  return url;
}

ServerUrl ServerUrl::join(std::string_view path) const { return {std::string(text_).append(path), origin_}; }

std::string ServerUrl::redacted() const { return redactedUrl(text_); }

std::string redactedUrl(std::string_view url) {
  const auto authority = url.find("://");
  if (authority == std::string_view::npos) return std::string(url);
  const auto start = authority + 3;
  const auto end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  const auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)).append("xxxxx").append(url.substr(at));
}

std::string withoutTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace zanto
