#include "json_values.h"

#include <limits>

namespace zanto::devserver {

using nlohmann::json;

namespace {

constexpr int maxNesting = 64;

// Whether the arrays and objects of `text` nest at most `limit` deep; texts
// inside strings do not count.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<json> parseObject(std::string_view text) {
  if (!nestingWithin(text, maxNesting))
    return Error{"the body nests deeper than " + std::to_string(maxNesting)};
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return Error{"the body is not valid JSON"};
  if (!document.is_object()) return Error{"the body is not a JSON object"};
  return document;
}

std::optional<std::int64_t> integerIn(const json& value, std::int64_t low, std::int64_t high) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (high < 0 || number > static_cast<std::uint64_t>(high)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_number_integer()) return std::nullopt;
  auto number = value.get<std::int64_t>();
  if (number < low || number > high) return std::nullopt;
  return number;
}

std::optional<std::int32_t> asInt32(const json& value) {
  std::optional<std::int64_t> number =
      integerIn(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!number) return std::nullopt;
  return static_cast<std::int32_t>(*number);
}

std::string textMember(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string dumpedIndented(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace zanto::devserver
