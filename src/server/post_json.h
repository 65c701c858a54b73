// postJSON: the one way the agent talks to its server. The body is encoded
// as compact JSON (an encoding failure sends an empty body), POSTed with the
// identity headers when an identity is given, and only a 200 reply succeeds;
// its body then fills `target`, when one is given, by the agent's JSON
// reading rules. Any other status is the error "server: CODE Reason BODY",
// the body trimmed of white space. Transport errors come back unchanged.
// Nothing is retried or logged here: the callers decide both.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "server/http_client.h"
#include "server/identity.h"
#include "server/server_url.h"

namespace zanto {
namespace detail {

using ReplyDecoder = Status (*)(std::string_view body, void* target);

// The part that knows no types: `decode` is null when there is no target.
Status postEncoded(const HttpClient& client, const ServerUrl& url, const Identity* identity,
                   std::string_view body, ReplyDecoder decode, void* target);
// For a URL not yet parsed: one that cannot be used is the error.
Status postEncoded(const HttpClient& client, std::string_view url, const Identity* identity,
                   std::string_view body, ReplyDecoder decode, void* target);

// A parsed server URL, or a text to parse.
template <typename Url>
concept PostUrl = std::same_as<Url, ServerUrl> || std::convertible_to<const Url&, std::string_view>;

template <typename Body>
std::string encodeOrEmpty(const Body& body) {
  Result<std::string> encoded = json::encode(body);
  return encoded ? std::move(encoded).value() : std::string();
}

}  // namespace detail

template <typename Body, detail::PostUrl Url>
Status postJSON(const HttpClient& client, const Url& url, const Identity* identity, const Body& body) {
  return detail::postEncoded(client, url, identity, detail::encodeOrEmpty(body), nullptr, nullptr);
}

template <typename Body, typename Target, detail::PostUrl Url>
Status postJSON(const HttpClient& client, const Url& url, const Identity* identity, const Body& body,
                Target& target) {
  const detail::ReplyDecoder decode = [](std::string_view text, void* into) {
    return json::decode(text, *static_cast<Target*>(into));
  };
  return detail::postEncoded(client, url, identity, detail::encodeOrEmpty(body), decode, &target);
}

// Through the client of the process.
template <typename Body, detail::PostUrl Url>
Status postJSON(const Url& url, const Identity* identity, const Body& body) {
  return postJSON(httpClient(), url, identity, body);
}

template <typename Body, typename Target, detail::PostUrl Url>
Status postJSON(const Url& url, const Identity* identity, const Body& body, Target& target) {
  return postJSON(httpClient(), url, identity, body, target);
}

}  // namespace zanto
