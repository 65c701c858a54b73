// Any bytes as the body of an enrollment reply. The identity it carries is
// stored as received, so on top of the common reply checks the decoder must
// give back exactly the texts a plain reading finds, and its errors must
// never quote the document: the secret would reach the console.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/server_records.h"
#include "reply_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> keys = {"agent_id", "secret"};
  static const zanto::EnrollReply sentinel{.agentId = "agente-precedente", .secret = "segreto-precedente"};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)zanto::fuzz::checkReply(input, sentinel, keys, [](const zanto::EnrollReply& reply) {
    return std::vector<std::string>{reply.agentId, reply.secret};
  });
  return 0;
}
