// The agent's JSON writer: a streaming writer with a compact layout for the
// wire and an indented one (two spaces, "key": value, {} and [] when empty)
// for files and the console. Texts are escaped for safe embedding (<, >, &,
// U+2028, U+2029 and control characters as \u escapes) and bytes that are not
// valid UTF-8 come out as \ufffd; doubles take their shortest round-trip form.
//
// `write` knows the standard types the agent sends; a record writes itself
// through a member `void writeJson(json::Writer&) const`, or else as an
// object of the fields it declares (base/json_fields.h), in that order, so
// its wire order is visible where it is defined. Maps come out with sorted
// keys.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"

namespace zanto::json {

enum class Layout { compact, indented };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::compact);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void string(std::string_view v);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  // A non-finite value cannot be written: null takes its place and ok() turns false.
  void number(double v);

  // False once a value could not be written; error() then says which.
  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }

  std::string take() && { return std::move(out_); }

 private:
  struct Level {
    bool object;
    bool empty = true;
  };

  void beforeValue();
  void beginContainer(bool object, char open);
  void endContainer(char close);
  void newLine(std::size_t depth);

  Layout layout_;
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
  std::string error_;
};

template <typename T>
void write(Writer& w, const T& value);

template <typename T>
void member(Writer& w, std::string_view key, const T& value);

namespace detail {

template <typename T>
inline constexpr bool isCharacter =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !isCharacter<T>;

template <typename T>
concept SelfWriting = requires(const T& value, Writer& w) {
  value.writeJson(w);
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename Record, typename Declared>
void writeField(Writer& w, const Record& record, const Declared& field) {
  const auto& value = record.*(field.member);
  if constexpr (IsOptional<typename Declared::MemberType>::value) {
    if (field.omitWhenAbsent && !value) return;
  }
  member(w, field.key, value);
}

}  // namespace detail

template <typename T>
void write(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(std::string_view(value));
  } else if constexpr (detail::Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(value);
    } else {
      w.unsignedInteger(value);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      write(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.beginArray();
    for (const auto& element : value) write(w, element);
    w.endArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    static_assert(std::is_same_v<typename T::key_compare, std::less<std::string>> ||
                      std::is_same_v<typename T::key_compare, std::less<>>,
                  "map keys are written in sorted order");
    w.beginObject();
    for (const auto& [name, element] : value) {
      w.key(name);
      write(w, element);
    }
    w.endObject();
  } else if constexpr (detail::SelfWriting<T>) {
    value.writeJson(w);
  } else if constexpr (DeclaresFields<T>) {
    w.beginObject();
    std::apply([&](const auto&... fields) { (detail::writeField(w, value, fields), ...); }, T::jsonFields());
    w.endObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <typename T>
void member(Writer& w, std::string_view key, const T& value) {
  w.key(key);
  write(w, value);
}

// The whole document for `value`, or the writer's error.
template <typename T>
Result<std::string> encode(const T& value, Layout layout = Layout::compact) {
  Writer w(layout);
  write(w, value);
  if (!w.ok()) return Error{w.error()};
  return std::move(w).take();
}

}  // namespace zanto::json
