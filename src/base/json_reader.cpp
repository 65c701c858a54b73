#include "base/json_reader.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/text.h"
#include "base/utf8.h"

namespace zanto::json::detail {
namespace {

using Json = nlohmann::json;

const FieldInfo* findField(const TypeInfo& record, std::string_view key) {
  const FieldInfo* end = record.fields + record.fieldCount;
  for (const FieldInfo* f = record.fields; f != end; ++f) {
    if (f->key == key) return f;
  }
  for (const FieldInfo* f = record.fields; f != end; ++f) {
    if (equalsIgnoringAsciiCase(f->key, key)) return f;
  }
  return nullptr;
}

std::string_view expectedName(Kind kind) {
  switch (kind) {
    case Kind::string:
      return "stringa";
    case Kind::boolean:
      return "booleano";
    case Kind::int32:
      return "intero a 32 bit";
    case Kind::record:
      return "oggetto";
    case Kind::vector:
      return "array";
    case Kind::optional:
      break;  // never expected as such: a value goes into what it holds
  }
  return "valore";
}

// The tokeniser's place, "line 2, column 7", as "alla riga 2, colonna 7";
// a place in another form is kept as it came.
std::string placeText(std::string_view location) {
  constexpr std::string_view line = "line ";
  constexpr std::string_view column = ", column ";
  const std::size_t comma = location.find(column);
  if (!location.starts_with(line) || comma == std::string_view::npos) return "a " + std::string(location);
  std::string text = "alla riga ";
  text.append(location.substr(line.size(), comma - line.size()));
  return text.append(", colonna ").append(location.substr(comma + column.size()));
}

// The tokeniser's message in the decoder's own words: no library prefix, no
// excerpt of the document (it may hold a secret), and one text for every way
// the input can stop short. The excerpt is cut by the token the tokeniser
// reports beside its message, not by looking for its closing quote: the
// token itself may hold a quote and whatever follows one in the message.
std::string syntaxErrorText(std::string_view what, std::string_view lastToken) {
  constexpr std::string_view lastRead = "; last read: '";
  const std::string_view own = what.substr(0, what.find(lastRead));
  if (own.find("unexpected end of input") != std::string_view::npos ||
      own.find("missing closing quote") != std::string_view::npos) {
    return "json: fine inattesa del documento";
  }
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  std::string_view location;
  if (what.starts_with("parse error at ")) {
    what.remove_prefix(std::string_view("parse error at ").size());
    const std::size_t colon = what.find(": ");
    location = what.substr(0, colon);
    what.remove_prefix(colon == std::string_view::npos ? what.size() : colon + 2);
  }
  if (what.starts_with("syntax error ")) {
    const std::size_t dash = what.find("- ");
    if (dash != std::string_view::npos) what.remove_prefix(dash + 2);
  }
  const std::size_t excerpt = what.find(lastRead);
  std::string detail(what.substr(0, excerpt));
  if (excerpt != std::string_view::npos) {
    const std::string_view rest = what.substr(excerpt + lastRead.size());
    // Without the token where it belongs, nothing after the excerpt's start is safe to keep.
    if (rest.starts_with(lastToken) && rest.substr(lastToken.size()).starts_with('\'')) {
      detail.append(rest.substr(lastToken.size() + 1));
    }
  }
  std::string text = "json: ";
  if (!location.empty()) text.append("errore di sintassi ").append(placeText(location)).append(": ");
  return text.append(detail);
}

// Each byte that is not part of valid UTF-8 becomes U+FFFD, so that a stray
// byte in a text costs that byte and not the document.
std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = validUtf8Length(text.substr(i));
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// The code unit of the escape "\uXXXX" that starts at text[at], if there is one.
std::optional<unsigned> escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

// The text with each escaped surrogate that is not half of a pair written
// as \ufffd, or nothing when there is none: like a stray byte, a lone
// surrogate in a text costs that character and not the document.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!inString) {
      inString = text[i] == '"';
      continue;
    }
    if (text[i] == '"') {
      inString = false;
      continue;
    }
    if (text[i] != '\\') continue;
    const auto unit = escapedUnit(text, i);
    if (!unit) {
      ++i;  // a one-character escape
      continue;
    }
    const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
    const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
    if (high) {
      const auto next = escapedUnit(text, i + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (high || low) {
      if (!out) out.emplace();
      out->append(text.substr(copied, i - copied)).append("\\ufffd");
      copied = i + 6;
    }
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// Receives the tokeniser's events and stores each value where the target's
// type tables say. Nesting lives in `stack_` on the heap, and a skipped value
// is one frame however deep it goes.
class Decoder {
 public:
  // Without a target the decoder only checks the syntax.
  Decoder(void* target, const TypeInfo* type) : root_(target), rootType_(type) {}

  // The events, under the names and signatures the tokeniser calls.
  // NOLINTBEGIN(readability-identifier-naming,readability-convert-member-functions-to-static)
  bool null() {
    nextPlace();
    return true;
  }

  bool boolean(bool value) { return scalar(Kind::boolean, value, "un booleano"); }

  bool number_integer(Json::number_integer_t value) {
    return integer(value, [value] { return std::to_string(value); });
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    // Anything above the int32 range is out of range alike.
    const auto clamped = std::min<Json::number_unsigned_t>(value, std::uint64_t{1} << 32);
    return integer(static_cast<std::int64_t>(clamped), [value] { return std::to_string(value); });
  }

  bool number_float(Json::number_float_t /*value*/, const std::string& literal) {
    const Slot slot = next();
    if (!slot.type) return true;
    if (slot.type->kind == Kind::int32) {
      mismatch("il numero " + literal, *slot.type);
    } else {
      mismatch("un numero", *slot.type);
    }
    return true;
  }

  bool string(std::string& value) { return scalar(Kind::string, std::move(value), "una stringa"); }

  bool binary(Json::binary_t& /*value*/) { return true; }  // never produced by the text format

  bool start_object(std::size_t /*elements*/) {
    const Slot slot = next();
    if (slot.type && slot.type->kind == Kind::record) {
      stack_.push_back(Frame{Frame::record, slot.object, slot.type});
    } else {
      if (slot.type) mismatch("un oggetto", *slot.type);
      skip();
    }
    return true;
  }

  bool key(std::string& name) {
    Frame& top = stack_.back();
    if (top.kind == Frame::record) top.field = findField(*top.type, name);
    return true;
  }

  bool end_object() {
    close();
    return true;
  }

  bool start_array(std::size_t /*elements*/) {
    const Slot slot = next();
    if (slot.type && slot.type->kind == Kind::vector) {
      slot.type->clear(slot.object);
      stack_.push_back(Frame{Frame::vector, slot.object, slot.type});
    } else {
      if (slot.type) mismatch("un array", *slot.type);
      skip();
    }
    return true;
  }

  bool end_array() {
    close();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& lastToken,
                   const nlohmann::detail::exception& e) {
    if (!syntaxError_) syntaxError_ = Error{syntaxErrorText(e.what(), lastToken)};
    return false;
  }
  // NOLINTEND(readability-identifier-naming,readability-convert-member-functions-to-static)

  [[nodiscard]] Status result() const {
    if (syntaxError_) return *syntaxError_;
    if (typeError_) return *typeError_;
    return {};
  }

 private:
  struct Frame {
    enum Kind { record, vector, skip } kind;
    void* object = nullptr;
    const TypeInfo* type = nullptr;
    const FieldInfo* field = nullptr;  // record: the field the last key selected, if any
    std::size_t count = 0;             // vector: elements so far; skip: containers still open
  };

  // Where the next value goes; no type when it is to be skipped.
  struct Slot {
    void* object = nullptr;
    const TypeInfo* type = nullptr;
  };

  // Where the next value goes, an optional set to hold it: every event but null.
  Slot next() {
    Slot slot = nextPlace();
    while (slot.type != nullptr && slot.type->kind == Kind::optional) {
      slot = Slot{slot.type->emplace(slot.object), slot.type->element};
    }
    return slot;
  }

  // Where the next value goes, an optional left as it is.
  Slot nextPlace() {
    if (stack_.empty()) return Slot{root_, rootType_};
    Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::record:
        if (top.field == nullptr) return {};
        return Slot{top.field->locate(top.object), top.field->type};
      case Frame::vector:
        ++top.count;
        return Slot{top.type->append(top.object), top.type->element};
      case Frame::skip:
        return {};
    }
    return {};
  }

  // A text or a boolean goes into a field of its own kind only.
  template <typename Value>
  bool scalar(Kind kind, Value value, std::string_view found) {
    const Slot slot = next();
    if (!slot.type) return true;
    if (slot.type->kind == kind) {
      *static_cast<Value*>(slot.object) = std::move(value);
    } else {
      mismatch(found, *slot.type);
    }
    return true;
  }

  // `literal` gives the number's text, wanted only for an error.
  template <typename Literal>
  bool integer(std::int64_t value, Literal literal) {
    const Slot slot = next();
    if (!slot.type) return true;
    if (slot.type->kind != Kind::int32) {
      mismatch("un numero", *slot.type);
    } else if (value > std::numeric_limits<std::int32_t>::max() ||
               value < std::numeric_limits<std::int32_t>::min()) {
      mismatch("il numero " + literal(), *slot.type);
    } else {
      *static_cast<std::int32_t*>(slot.object) = static_cast<std::int32_t>(value);
    }
    return true;
  }

  void skip() {
    if (!stack_.empty() && stack_.back().kind == Frame::skip) {
      ++stack_.back().count;
    } else {
      stack_.push_back(Frame{Frame::skip, nullptr, nullptr, nullptr, 1});
    }
  }

  void close() {
    Frame& top = stack_.back();
    if (top.kind == Frame::skip && --top.count > 0) return;
    stack_.pop_back();
  }

  // The first value of the wrong type is the error; decoding goes on.
  void mismatch(std::string_view found, const TypeInfo& expected) {
    if (typeError_) return;
    std::string text = "json: impossibile decodificare ";
    text.append(found);
    const std::string where = path();
    if (!where.empty()) text.append(" in \"").append(where).append("\"");
    text.append(" (tipo atteso: ").append(expectedName(expected.kind)).append(")");
    typeError_ = Error{std::move(text)};
  }

  // The place of the value being decoded, as "commands[1].id".
  [[nodiscard]] std::string path() const {
    std::string out;
    for (const Frame& frame : stack_) {
      if (frame.kind == Frame::record && frame.field != nullptr) {
        if (!out.empty()) out += '.';
        out.append(frame.field->key);
      } else if (frame.kind == Frame::vector) {
        out.append("[").append(std::to_string(frame.count - 1)).append("]");
      }
    }
    return out;
  }

  void* root_;
  const TypeInfo* rootType_;
  std::vector<Frame> stack_;
  std::optional<Error> syntaxError_;
  std::optional<Error> typeError_;
};

Status run(std::string_view text, void* target, const TypeInfo* type) {
  Decoder decoder(target, type);
  Json::sax_parse(text.begin(), text.end(), &decoder, Json::input_format_t::json, /*strict=*/true,
                  /*ignore_comments=*/false);
  return decoder.result();
}

}  // namespace

Status decodeInto(std::string_view text, void* target, const TypeInfo& type) {
  try {
    std::string repaired;
    if (!isValidUtf8(text)) {
      repaired = replaceInvalidUtf8(text);
      text = repaired;
    }
    if (std::optional<std::string> mended = replaceLoneSurrogates(text)) {
      repaired = std::move(*mended);
      text = repaired;
    }
    // The syntax is checked whole before anything is stored, so a malformed
    // document leaves the target as it was.
    if (Status syntax = run(text, nullptr, nullptr); !syntax) return syntax;
    return run(text, target, &type);
  } catch (const std::exception& e) {
    return Error{std::string("json: ") + e.what()};
  }
}

}  // namespace zanto::json::detail
