// What every decoder of a server reply must hold to, whatever the bytes:
//
// - the decoder agrees with a plain reading of the same document through
//   the tokeniser's own tree: the same verdict and, on success, the same
//   record (where the tree can stand for the document: valid UTF-8, no
//   lone escaped surrogate, no two keys of one object that differ only in
//   letter case);
// - a malformed document leaves the target as it was;
// - every text it stores is valid UTF-8, and a decoded record re-encodes to
//   valid UTF-8 that decodes to the same record;
// - an error is in the decoder's own words and quotes no text of the
//   document, which may hold the agent's secret.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zanto::fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

// --- The error's words -------------------------------------------------------

inline bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

inline bool consumeDigits(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  text.remove_prefix(n);
  return n > 0;
}

inline bool consumeOneOf(std::string_view& text, const std::vector<std::string_view>& words) {
  for (const auto word : words) {
    if (consume(text, word)) return true;
  }
  return false;
}

inline bool isNumberLiteral(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) return false;
  }
  return true;
}

// The names the tokeniser gives its tokens.
inline const std::vector<std::string_view>& tokenNames() {
  static const std::vector<std::string_view> names = {"<uninitialized>",
                                                      "true literal",
                                                      "false literal",
                                                      "null literal",
                                                      "string literal",
                                                      "number literal",
                                                      "'[', '{', or a literal",
                                                      "'['",
                                                      "'{'",
                                                      "']'",
                                                      "'}'",
                                                      "':'",
                                                      "','",
                                                      "<parse error>",
                                                      "end of input",
                                                      "unknown token"};
  return names;
}

// What the tokeniser says went wrong inside one token; never the token.
inline bool consumeTokenProblem(std::string_view& text) {
  static const std::vector<std::string_view> fixed = {
      "invalid string: missing closing quote",
      "invalid string: '\\u' must be followed by 4 hex digits",
      "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
      "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF",
      "invalid string: forbidden character after backslash",
      "invalid string: ill-formed UTF-8 byte",
      "invalid number; expected digit after '-'",
      "invalid number; expected digit after '.'",
      "invalid number; expected '+', '-', or digit after exponent",
      "invalid number; expected digit after exponent sign",
      "invalid literal",
      "invalid BOM; must be 0xEF 0xBB 0xBF if given",
  };
  if (consumeOneOf(text, fixed)) return true;
  // "invalid string: control character U+001F (US) must be escaped to \u001F", maybe " or \t"
  if (!consume(text, "invalid string: control character U+00")) return false;
  if (text.size() < 2) return false;
  const std::string code(text.substr(0, 2));
  text.remove_prefix(2);
  if (!consume(text, " (")) return false;
  const auto close = text.find(')');
  if (close == std::string_view::npos || close > 3) return false;
  text.remove_prefix(close + 1);
  if (!consume(text, " must be escaped to \\u00" + code)) return false;
  static const std::vector<std::string_view> shortForms = {" or \\b", " or \\t", " or \\n", " or \\f",
                                                           " or \\r"};
  (void)consumeOneOf(text, shortForms);
  return true;
}

// "impossibile decodificare <found> in \"<path>\" (tipo atteso: <kind>)", the
// path made of the record's own keys and element indexes.
inline bool isMismatch(std::string_view text, const std::set<std::string>& keys) {
  if (!consume(text, "impossibile decodificare ")) return false;
  static const std::vector<std::string_view> found = {"un booleano", "una stringa", "un oggetto", "un array"};
  if (consume(text, "il numero ")) {
    // An int32 out of range or with a fraction names the number itself.
    const auto end = text.find(' ');
    if (!isNumberLiteral(text.substr(0, end))) return false;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  } else if (!consume(text, "un numero") && !consumeOneOf(text, found)) {
    return false;
  }
  if (consume(text, " in \"")) {
    const auto close = text.find('"');
    if (close == std::string_view::npos) return false;
    std::string_view path = text.substr(0, close);
    text.remove_prefix(close + 1);
    while (!path.empty()) {
      if (consume(path, "[")) {
        if (!consumeDigits(path) || !consume(path, "]")) return false;
        continue;
      }
      (void)consume(path, ".");
      const auto end = path.find_first_of(".[");
      if (!keys.contains(std::string(path.substr(0, end)))) return false;
      path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    }
  }
  static const std::vector<std::string_view> kinds = {" (tipo atteso: stringa)", " (tipo atteso: booleano)",
                                                      " (tipo atteso: intero a 32 bit)",
                                                      " (tipo atteso: oggetto)", " (tipo atteso: array)"};
  return consumeOneOf(text, kinds) && text.empty();
}

// A syntax error: where, then what, in the tokeniser's fixed vocabulary.
inline bool isSyntaxError(std::string_view text) {
  if (text == "fine inattesa del documento") return true;
  if (consume(text, "number overflow parsing '")) {
    return text.ends_with('\'') && isNumberLiteral(text.substr(0, text.size() - 1));
  }
  if (!consume(text, "errore di sintassi alla riga ") || !consumeDigits(text) ||
      !consume(text, ", colonna ") || !consumeDigits(text) || !consume(text, ": ")) {
    return false;
  }
  if (consume(text, "unexpected ")) {
    if (!consumeOneOf(text, tokenNames())) return false;
  } else if (!consumeTokenProblem(text)) {
    return false;
  }
  if (consume(text, "; expected ") && !consumeOneOf(text, tokenNames())) return false;
  return text.empty();
}

// --- A plain reading through the tokeniser's tree -----------------------------

using Tree = nlohmann::json;
using zanto::json::detail::Kind;
using zanto::json::detail::TypeInfo;

// Stores `value` where `type` says, by the rules of the reader; false for a
// value of the wrong type (the rest is still stored).
inline bool storeFromTree(const Tree& value, void* target, const TypeInfo& type) {
  if (value.is_null()) return true;
  switch (type.kind) {
    case Kind::string:
      if (!value.is_string()) return false;
      *static_cast<std::string*>(target) = value.get<std::string>();
      return true;
    case Kind::boolean:
      if (!value.is_boolean()) return false;
      *static_cast<bool*>(target) = value.get<bool>();
      return true;
    case Kind::int32: {
      std::int64_t n = 0;
      if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int32_t>::max()})
          return false;
        n = static_cast<std::int64_t>(value.get<std::uint64_t>());
      } else if (value.is_number_integer()) {
        n = value.get<std::int64_t>();
      } else {
        return false;
      }
      if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
        return false;
      }
      *static_cast<std::int32_t*>(target) = static_cast<std::int32_t>(n);
      return true;
    }
    case Kind::vector: {
      if (!value.is_array()) return false;
      type.clear(target);
      bool ok = true;
      for (const auto& element : value) ok = storeFromTree(element, type.append(target), *type.element) && ok;
      return ok;
    }
    case Kind::optional:
      // Any value but null sets it, as the reader does, before its type is looked at.
      return storeFromTree(value, type.emplace(target), *type.element);
    case Kind::record: {
      if (!value.is_object()) return false;
      bool ok = true;
      for (const auto& [key, member] : value.items()) {
        const zanto::json::detail::FieldInfo* field = nullptr;
        for (std::size_t i = 0; i < type.fieldCount && !field; ++i) {
          if (type.fields[i].key == key) field = &type.fields[i];
        }
        for (std::size_t i = 0; i < type.fieldCount && !field; ++i) {
          if (equalsIgnoringAsciiCase(type.fields[i].key, key)) field = &type.fields[i];
        }
        if (field) ok = storeFromTree(member, field->locate(target), *field->type) && ok;
      }
      return ok;
    }
  }
  return false;
}

enum class TreeReading { parsed, malformed, unusable };

// Reads `text` into a tree and from it into `target`; `typeOk` tells whether
// every value had the right type.
template <typename Record>
TreeReading readThroughTree(std::string_view text, Record& target, bool& typeOk) {
  if (!isValidUtf8(text)) return TreeReading::unusable;
  bool ambiguous = false;
  std::vector<std::set<std::string>> objects;
  const auto watch = [&](int /*depth*/, Tree::parse_event_t event, Tree& parsed) {
    if (event == Tree::parse_event_t::object_start) objects.emplace_back();
    if (event == Tree::parse_event_t::object_end && !objects.empty()) objects.pop_back();
    if (event == Tree::parse_event_t::key && !objects.empty() &&
        !objects.back().insert(asciiLower(parsed.get<std::string>())).second) {
      ambiguous = true;
    }
    return true;
  };
  const Tree tree = Tree::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (tree.is_discarded()) {
    // The reader mends lone escaped surrogates that the tree refuses.
    return text.find("\\u") == std::string_view::npos ? TreeReading::malformed : TreeReading::unusable;
  }
  if (ambiguous) return TreeReading::unusable;
  typeOk = storeFromTree(tree, &target, zanto::json::detail::typeInfo<Record>);
  return TreeReading::parsed;
}

// --- All of it ------------------------------------------------------------------

template <typename Record>
std::string encoded(const Record& record) {
  const auto text = zanto::json::encode(record);
  check(text.ok());
  return text.value();
}

// Decodes `input` as `Record` and checks everything above; `texts` gives
// every text of a record, `keys` every key a record type declares. Gives the
// decoded record (fields as far as they were decoded on an error).
template <typename Record, typename Texts>
Record checkReply(std::string_view input, const Record& sentinel, const std::set<std::string>& keys,
                  Texts texts) {
  Record record{};
  const Status status = zanto::json::decode(input, record);

  bool syntax = false;
  if (!status.ok()) {
    std::string_view message = status.error().message;
    check(consume(message, "json: "));
    syntax = isSyntaxError(message);
    check(syntax || isMismatch(message, keys));
  }
  for (const auto& text : texts(record)) check(isValidUtf8(text));

  // A malformed document, or a top-level null, leaves the target alone.
  Record kept = sentinel;
  const Status again = zanto::json::decode(input, kept);
  check(again.ok() == status.ok());
  if (syntax) check(encoded(kept) == encoded(sentinel));

  Record fromTree{};
  bool typeOk = true;
  switch (readThroughTree(input, fromTree, typeOk)) {
    case TreeReading::parsed:
      check(!syntax && status.ok() == typeOk);
      if (status.ok()) check(encoded(record) == encoded(fromTree));
      break;
    case TreeReading::malformed:
      check(syntax);
      break;
    case TreeReading::unusable:
      break;
  }

  if (status.ok()) {
    for (const auto layout : {zanto::json::Layout::compact, zanto::json::Layout::indented}) {
      const auto text = zanto::json::encode(record, layout);
      check(text.ok() && isValidUtf8(text.value()));
      Record back{};
      check(zanto::json::decode(text.value(), back).ok());
      check(encoded(back) == encoded(record));
    }
  }
  return record;
}

}  // namespace zanto::fuzz
