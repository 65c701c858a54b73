// Small readers for the JSON documents the server receives; none of them
// throws, whatever the document holds.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zanto::devserver {

// `text` as a JSON object; an error when it is not valid JSON, not an
// object, or nested deeper than any request of an agent is (deep nesting
// would only cost stack when the document is copied or printed later).
Result<nlohmann::json> parseObject(std::string_view text);

// `value` as an integer within [low, high]; nothing for other values,
// fractions included.
std::optional<std::int64_t> integerIn(const nlohmann::json& value, std::int64_t low, std::int64_t high);
std::optional<std::int32_t> asInt32(const nlohmann::json& value);

// The text under `key` of `object`; the empty text when it is absent or not a text.
std::string textMember(const nlohmann::json& object, const char* key);

// Compact JSON; bytes that are not UTF-8 become U+FFFD instead of an exception.
std::string dumped(const nlohmann::json& value);
// Indented by two spaces, with a final line feed, for people and scripts.
std::string dumpedIndented(const nlohmann::json& value);

}  // namespace zanto::devserver
