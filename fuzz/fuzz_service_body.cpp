// Any bytes as the body of a "service" command. The body is read leniently:
// whatever it holds, the request comes back with two texts of valid UTF-8;
// a body that is not JSON gives both empty; a field of the wrong type stays
// empty while the other is still taken, as a plain reading of the document
// finds; and the request re-encodes to a body that reads back the same.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/service_action.h"
#include "reply_checks.h"

using zanto::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> keys = {"Action", "Name"};
  static const zanto::ServiceRequest sentinel{.action = "restart", .name = "nginx"};
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto decoded = zanto::fuzz::checkReply(input, sentinel, keys, [](const zanto::ServiceRequest& r) {
    return std::vector<std::string>{r.action, r.name};
  });

  // The handler's own reading keeps what the decoder took, error or not,
  // and nothing at all from a body that is not JSON.
  const auto request = zanto::decodeServiceRequest(input);
  check(request.action == decoded.action && request.name == decoded.name);
  zanto::ServiceRequest probe;
  const auto status = zanto::json::decode(input, probe);
  if (!status.ok() && !status.error().message.starts_with("json: impossibile decodificare ")) {
    check(request.action.empty() && request.name.empty());
  }

  // What an operator's console would send for this request reads back as it.
  const auto body = zanto::json::encode(request);
  check(body.ok());
  const auto back = zanto::decodeServiceRequest(body.value());
  check(zanto::isValidUtf8(body.value()) && back.action == request.action && back.name == request.name);
  return 0;
}
