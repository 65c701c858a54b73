#include "server/post_json.h"

#include "base/text.h"

namespace zanto::detail {

Status postEncoded(const HttpClient& client, std::string_view url, const Identity* identity,
                   std::string_view body, ReplyDecoder decode, void* target) {
  Result<ServerUrl> parsed = ServerUrl::parse(url);
  if (!parsed) return parsed.error();
  return postEncoded(client, parsed.value(), identity, body, decode, target);
}

Status postEncoded(const HttpClient& client, const ServerUrl& url, const Identity* identity,
                   std::string_view body, ReplyDecoder decode, void* target) {
  Result<HttpReply> reply = client.post(url, identity, body);
  if (!reply) return reply.error();
  const HttpReply& got = reply.value();
  if (got.status != 200) {
    return Error{"server: " + got.statusText + " " + std::string(trimSpace(got.body))};
  }
  if (decode == nullptr) return {};
  return decode(got.body, target);
}

}  // namespace zanto::detail
