// One pending package update, as the result of a patch command lists it.
#pragma once

#include <string>

namespace zanto {

namespace json {
class Writer;
}

struct Patch {
  std::string ref;       // the package (dnf: with its architecture)
  std::string title;     // ref, a blank, the version on offer
  std::string severity;  // "Importante" or "Normale"
  std::string category;  // always "Pacchetto"

  // Keys in field order: ref, title, severity, category.
  void writeJson(json::Writer& writer) const;

  friend bool operator==(const Patch&, const Patch&) = default;
};

}  // namespace zanto
