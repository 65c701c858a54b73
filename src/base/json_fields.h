// A record's JSON members, declared once as (key, member) pairs in the order
// they are written; the reader decodes by the same declaration and the
// writer writes by it, so no key is spelled twice:
//
//   struct Command {
//     std::int32_t id = 0;
//     std::string kind;
//     static constexpr auto jsonFields() {
//       return std::tuple{json::field("id", &Command::id), json::field("kind", &Command::kind)};
//     }
//   };
//
// A std::optional member declared with field() is written as null when
// empty; with optionalField() its key is left out instead.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

namespace zanto::json {

template <typename Record, typename Member>
struct Field {
  using RecordType = Record;
  using MemberType = Member;
  std::string_view key;
  Member Record::*member;
  bool omitWhenAbsent = false;
};

template <typename Record, typename Member>
constexpr auto field(std::string_view key, Member Record::*member) {
  return Field<Record, Member>{key, member, false};
}

template <typename Record, typename Member>
constexpr auto optionalField(std::string_view key, std::optional<Member> Record::*member) {
  return Field<Record, std::optional<Member>>{key, member, true};
}

namespace detail {

// Whether a member may be absent: the writer and the reader both ask.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// A record that reads and writes itself by its declaration.
template <typename T>
concept DeclaresFields = requires {
  T::jsonFields();
};

}  // namespace zanto::json
