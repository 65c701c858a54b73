// The agent's JSON reader: decodes a document into a plain record that
// declares its fields once (base/json_fields.h).
//
// Member types: std::string, bool, std::int32_t, another such record, and
// std::vector or std::optional of any of these (an optional is set by a
// value and, like any field, left as it is by null). One set of rules holds
// for every record:
// a key selects the field with that key, else the first whose key equals it
// without regard to ASCII letter case; other keys are skipped with their
// values; the last of duplicate keys wins; null leaves a field as it is; a
// value of the wrong type (a fraction or an out-of-range number for an int32
// included) is an error, but the other fields are still decoded and the
// first such error is returned. Malformed JSON, an empty document or anything
// but white space after the value is an error and leaves the target as it
// was; so does a top-level null, without error. Bytes that are not valid
// UTF-8, and escaped surrogates that are not half of a pair, are read as
// U+FFFD.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_fields.h"  // IWYU pragma: export
#include "base/result.h"

namespace zanto::json {

namespace detail {

// What the decoder knows of a target type: a table made once per type at
// compile time, so the decoder itself is one non-template routine.
enum class Kind { string, boolean, int32, record, vector, optional };

struct TypeInfo;

struct FieldInfo {
  std::string_view key;
  void* (*locate)(void* record);  // the member inside a record
  const TypeInfo* type;
};

struct TypeInfo {
  Kind kind;
  const FieldInfo* fields = nullptr;  // records
  std::size_t fieldCount = 0;
  void (*clear)(void* vector) = nullptr;       // vectors
  void* (*append)(void* vector) = nullptr;     // adds a default element and gives it
  const TypeInfo* element = nullptr;           // vectors and optionals
  void* (*emplace)(void* optional) = nullptr;  // sets it to a default value and gives that
};

template <typename T>
struct IsSequence : std::false_type {};
template <typename T, typename A>
struct IsSequence<std::vector<T, A>> : std::true_type {};

template <typename T>
constexpr TypeInfo makeTypeInfo();

template <typename T>
inline constexpr TypeInfo typeInfo = makeTypeInfo<T>();

template <typename Record, std::size_t I>
void* locateField(void* record) {
  constexpr auto member = std::get<I>(Record::jsonFields()).member;
  return &(static_cast<Record*>(record)->*member);
}

template <typename Record, std::size_t... I>
constexpr auto makeFieldTable(std::index_sequence<I...> /*indexes*/) {
  using Fields = decltype(Record::jsonFields());
  constexpr Fields fields = Record::jsonFields();
  return std::array<FieldInfo, sizeof...(I)>{
      FieldInfo{std::get<I>(fields).key, &locateField<Record, I>,
                &typeInfo<typename std::tuple_element_t<I, Fields>::MemberType>}...};
}

template <typename Record>
inline constexpr auto fieldTable =
    makeFieldTable<Record>(std::make_index_sequence<std::tuple_size_v<decltype(Record::jsonFields())>>{});

template <typename Vector>
void clearVector(void* vector) {
  static_cast<Vector*>(vector)->clear();
}

template <typename Vector>
void* appendElement(void* vector) {
  return &static_cast<Vector*>(vector)->emplace_back();
}

template <typename Optional>
void* emplaceValue(void* optional) {
  return &static_cast<Optional*>(optional)->emplace();
}

template <typename T>
constexpr TypeInfo makeTypeInfo() {
  if constexpr (std::is_same_v<T, std::string>) {
    return TypeInfo{Kind::string};
  } else if constexpr (std::is_same_v<T, bool>) {
    return TypeInfo{Kind::boolean};
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return TypeInfo{Kind::int32};
  } else if constexpr (IsSequence<T>::value) {
    return TypeInfo{Kind::vector,    nullptr,           0,
                    &clearVector<T>, &appendElement<T>, &typeInfo<typename T::value_type>};
  } else if constexpr (IsOptional<T>::value) {
    return TypeInfo{
        .kind = Kind::optional, .element = &typeInfo<typename T::value_type>, .emplace = &emplaceValue<T>};
  } else if constexpr (DeclaresFields<T>) {
    return TypeInfo{Kind::record, fieldTable<T>.data(), fieldTable<T>.size()};
  } else {
    static_assert(sizeof(T) == 0, "the JSON reader cannot decode into this type");
  }
}

Status decodeInto(std::string_view text, void* target, const TypeInfo& type);

}  // namespace detail

template <typename T>
Status decode(std::string_view text, T& target) {
  return detail::decodeInto(text, &target, detail::typeInfo<T>);
}

}  // namespace zanto::json
