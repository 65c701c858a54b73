// One pending package update, as the result of a patch command lists it.
#pragma once

#include <string>
#include <tuple>

#include "base/json_fields.h"

namespace zanto {

struct Patch {
  std::string ref;       // the package (dnf: with its architecture)
  std::string title;     // ref, a blank, the version on offer
  std::string severity;  // "Importante" or "Normale"
  std::string category;  // always "Pacchetto"

  static constexpr auto jsonFields() {
    return std::tuple{json::field("ref", &Patch::ref), json::field("title", &Patch::title),
                      json::field("severity", &Patch::severity), json::field("category", &Patch::category)};
  }

  friend bool operator==(const Patch&, const Patch&) = default;
};

}  // namespace zanto
