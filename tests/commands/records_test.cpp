#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "commands/command.h"
#include "commands/command_result.h"

namespace zanto {
namespace {

TEST(CommandResultJson, HasSortedKeysAndPatchesOnlyWhenSet) {
  struct Case {
    CommandResult result;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{7, "Inventario aggiornato", 0, std::nullopt},
       R"({"exit_code":0,"id":7,"output":"Inventario aggiornato"})"},
      {{-2, "a<b>&\"\n", 124, std::nullopt},
       R"({"exit_code":124,"id":-2,"output":"a\u003cb\u003e\u0026\"\n"})"},
      {{3, "0 aggiornamenti disponibili", 0, std::vector<Patch>{}},
       R"({"exit_code":0,"id":3,"output":"0 aggiornamenti disponibili","patches":[]})"},
      {{3, "", 1, std::vector<Patch>{{"tzdata", "tzdata 2024b", "Normale", "Pacchetto"}}},
       R"({"exit_code":1,"id":3,"output":"","patches":[)"
       R"({"ref":"tzdata","title":"tzdata 2024b","severity":"Normale","category":"Pacchetto"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::encode(c.result).value(), c.json);
}

TEST(CommandJson, ReadsTheFourFieldsOfAQueuedCommand) {
  Command command;
  ASSERT_TRUE(
      json::decode(R"({"id":12,"kind":"script","shell":"bash","body":"echo 1","extra":true})", command));
  EXPECT_EQ(command.id, 12);
  EXPECT_EQ(command.kind, "script");
  EXPECT_EQ(command.shell, "bash");
  EXPECT_EQ(command.body, "echo 1");
}

}  // namespace
}  // namespace zanto
