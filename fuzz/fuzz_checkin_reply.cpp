// Any bytes as the body of a check-in reply, decoded as the loop decodes it.
// Beyond not crashing: the decoder agrees with a plain reading of the
// document, keeps a malformed one from touching the record, stores only valid
// UTF-8, quotes nothing of the document in its errors, and what it decodes
// re-encodes to a document that decodes to the same reply, commands included.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/server_records.h"
#include "reply_checks.h"

namespace {

std::vector<std::string> textsOf(const zanto::CheckinResp& reply) {
  std::vector<std::string> texts;
  for (const auto& command : reply.commands) {
    texts.insert(texts.end(), {command.kind, command.shell, command.body});
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> keys = {"commands", "interval", "inventory_due", "id",
                                             "kind",     "shell",    "body"};
  static const zanto::CheckinResp sentinel{
      .commands = {{.id = 7, .kind = "script", .shell = "bash", .body = "echo prima"}},
      .interval = 45,
      .inventoryDue = true};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)zanto::fuzz::checkReply(input, sentinel, keys, textsOf);
  return 0;
}
