#include "commands/patch.h"

#include "base/json_writer.h"

namespace zanto {

void Patch::writeJson(json::Writer& writer) const {
  writer.beginObject();
  json::member(writer, "ref", ref);
  json::member(writer, "title", title);
  json::member(writer, "severity", severity);
  json::member(writer, "category", category);
  writer.endObject();
}

}  // namespace zanto
