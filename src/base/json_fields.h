// A record's JSON members, declared once as (key, member) pairs in the order
// they are written; the reader decodes by the same declaration:
//
//   struct Command {
//     std::int32_t id = 0;
//     std::string kind;
//     static constexpr auto jsonFields() {
//       return std::tuple{json::field("id", &Command::id), json::field("kind", &Command::kind)};
//     }
//   };
#pragma once

#include <string_view>

namespace zanto::json {

template <typename Record, typename Member>
struct Field {
  using RecordType = Record;
  using MemberType = Member;
  std::string_view key;
  Member Record::*member;
};

template <typename Record, typename Member>
constexpr auto field(std::string_view key, Member Record::*member) {
  return Field<Record, Member>{key, member};
}

template <typename T>
concept DeclaresFields = requires {
  T::jsonFields();
};

}  // namespace zanto::json
