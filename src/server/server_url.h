// The management server's URL, parsed once where it enters the agent (an
// enrollment's flag, the configuration file) and then only used: its origin
// for the transport's rule on the identity headers, the URL of an endpoint,
// and the form the log may show. The text stays exactly as it was given, so
// the configuration stores it as before and an endpoint is that text
// followed by the endpoint's path.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "server/origin.h"

namespace zanto {

class ServerUrl {
 public:
  // An http or https URL that libcurl can read, or the error that makes it
  // unusable (ErrorKind::invalidInput), naming the URL with its password
  // hidden (see parseOrigin).
  static Result<ServerUrl> parse(std::string_view text);
  // The management server's own URL, which every endpoint's path follows:
  // a URL parse takes, with neither a query nor a fragment, since a path
  // appended after either would land in it ("http://h?x=1/api/agent/checkin").
  // A redirect's target may hold them: it is a whole URL, taken with parse.
  static Result<ServerUrl> parseBase(std::string_view text);

  // The URL as it was given.
  [[nodiscard]] const std::string& text() const { return text_; }
  // Scheme, host and port: where the identity headers may go.
  [[nodiscard]] const Origin& origin() const { return origin_; }
  // The URL followed by `path` ("/api/agent/checkin"). Appended after the
  // authority, the path changes neither the origin nor whether the URL can
  // be read, so the result needs no parsing of its own.
  [[nodiscard]] ServerUrl join(std::string_view path) const;
  // The text with a password written into it shown as "xxxxx".
  [[nodiscard]] std::string redacted() const;

  bool operator==(const ServerUrl&) const = default;

 private:
  ServerUrl(std::string text, Origin origin) : text_(std::move(text)), origin_(std::move(origin)) {}

  std::string text_;
  Origin origin_;
};

// Any URL as texts meant for people show it: a password written into it
// becomes "xxxxx", so that it reaches neither the console nor the log. For
// a URL that may not parse (a redirect's target, a rejected URL).
std::string redactedUrl(std::string_view url);

// The server URL a person gave, without every "/" at its end: the form it
// is enrolled and stored under, so that an endpoint's path follows it with
// one "/". Nothing else changes, and a lone "/" becomes empty.
std::string withoutTrailingSlashes(std::string_view url);

}  // namespace zanto
