// Any bytes into the reader: it must neither crash nor leak, and what it
// decodes into texts must come back unchanged through the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace {

using namespace zanto;

struct Entry {
  std::int32_t id = 0;
  std::string kind, body;
  bool flag = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &Entry::id), json::field("kind", &Entry::kind),
                      json::field("body", &Entry::body), json::field("flag", &Entry::flag)};
  }
};

struct Reply {
  std::vector<Entry> entries;
  std::int32_t interval = 0;
  std::string text;
  std::vector<std::string> texts;
  Entry entry;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("entries", &Reply::entries), json::field("interval", &Reply::interval),
                      json::field("text", &Reply::text), json::field("texts", &Reply::texts),
                      json::field("entry", &Reply::entry)};
  }
};

void checkTextRoundTrip(const std::string& text) {
  const auto encoded = json::encode(text);
  if (!encoded.ok()) std::abort();
  std::string decoded;
  if (!json::decode(encoded.value(), decoded).ok() || decoded != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Reply reply;
  const Status status = json::decode(input, reply);
  if (!status.ok() && status.error().message.rfind("json: ", 0) != 0) std::abort();

  // Decoded texts are valid UTF-8, so they survive the writer and reader unchanged.
  checkTextRoundTrip(reply.text);
  for (const auto& text : reply.texts) checkTextRoundTrip(text);
  for (const auto& entry : reply.entries) checkTextRoundTrip(entry.body);
  return 0;
}
