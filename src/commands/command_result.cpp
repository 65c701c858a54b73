#include "commands/command_result.h"

#include "base/json_writer.h"

namespace zanto {

void CommandResult::writeJson(json::Writer& writer) const {
  writer.beginObject();
  json::member(writer, "exit_code", exitCode);
  json::member(writer, "id", id);
  json::member(writer, "output", output);
  if (patches) json::member(writer, "patches", *patches);
  writer.endObject();
}

}  // namespace zanto
