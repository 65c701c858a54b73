// The ledger on a directory of the test's own: what it writes, what it takes
// back, what it removes, and how it goes on when it cannot write.
#include "agent/command_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_setup.h"
#include "support/log_capture.h"
#include "support/read_back.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class CommandLedgerTest : public ::testing::Test {
 protected:
  // Deeper than the temporary directory, so that its parents are made too.
  fs::path directory() const { return scratch_.path() / "var/lib/zanto-agent"; }

  static std::vector<std::int32_t> ids(const std::vector<CommandLedger::Entry>& entries) {
    std::vector<std::int32_t> found;
    for (const auto& entry : entries) found.push_back(entry.command.id);
    std::sort(found.begin(), found.end());
    return found;
  }

  testing::TempDir scratch_;
};

TEST_F(CommandLedgerTest, TakesBackWhatWasStartedAndWhatEndedAndNothingForgotten) {
  const CommandResult scan{.id = 3,
                           .output = "1 aggiornamento <disponibile>\n",
                           .exitCode = 0,
                           .patches = std::vector<Patch>{{"curl", "curl 8.1", "Importante", "Pacchetto"}}};
  const CommandResult failed{.id = -2, .output = "", .exitCode = 124, .patches = std::nullopt};
  {
    CommandLedger ledger(directory());
    EXPECT_THAT(ledger.takeBack(), IsEmpty());
    ledger.started(Command{1, "script", "sh", "curl -H 'Authorization: s3cr3t' x"});
    ledger.started(Command{3, "patch_scan", "", ""});
    ledger.ended(Command{3, "patch_scan", "", ""}, scan);
    ledger.started(Command{-2, "reboot", "", ""});
    ledger.ended(Command{-2, "reboot", "", ""}, failed);
    ledger.started(Command{4, "inventory", "", ""});
    ledger.forget(4);
    ledger.forget(5);  // never written
  }
  EXPECT_EQ(testing::permissions(directory()), 0700u);
  EXPECT_EQ(testing::permissions(directory().parent_path()), 0755u);
  auto names = testing::entryNames(directory());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("-2.json", "1.json", "3.json"));
  for (const auto& name : names) EXPECT_EQ(testing::permissions(directory() / name), 0600u) << name;
  // A started entry holds what a result needs, and nothing of the body.
  EXPECT_EQ(testing::readText(directory() / "1.json"), R"({"id":1,"kind":"script","state":"started"})");

  testing::LogCapture log;
  CommandLedger again(directory());
  const auto entries = again.takeBack();
  EXPECT_EQ(log.finish(), "");
  ASSERT_THAT(ids(entries), ElementsAre(-2, 1, 3));
  for (const auto& entry : entries) {
    switch (entry.command.id) {
      case 1:
        EXPECT_EQ(entry.command.kind, "script");
        EXPECT_EQ(entry.command.body, "");
        EXPECT_FALSE(entry.result);
        break;
      case 3:
        EXPECT_EQ(entry.command.kind, "patch_scan");
        ASSERT_TRUE(entry.result);
        EXPECT_EQ(entry.result->output, scan.output);
        EXPECT_EQ(entry.result->patches, scan.patches);
        break;
      default:
        ASSERT_TRUE(entry.result);
        EXPECT_EQ(entry.result->id, -2);
        EXPECT_EQ(entry.result->exitCode, 124);
        EXPECT_FALSE(entry.result->patches);
    }
  }
}

TEST_F(CommandLedgerTest, ADirectoryOpenToOthersIsClosedToThem) {
  fs::create_directories(directory());
  testing::setMode(directory(), 0755);
  CommandLedger ledger(directory());
  (void)ledger.takeBack();
  EXPECT_EQ(testing::permissions(directory()), 0700u);
}

// What a crash, a stray hand or a broken disk can leave: each is removed with
// a line of its own, and the good entry stays.
TEST_F(CommandLedgerTest, RemovesWhatItCannotTakeBackWithALineForEach) {
  fs::create_directories(directory());
  struct Stray {
    std::string name;
    std::string content;
  };
  const std::vector<Stray> strays = {
      {"7.json", "{\"id\":7,"},                                           // cut short
      {"8.json", R"({"id":8,"kind":"script","state":"ended"})"},          // ended without a result
      {"9.json", R"({"id":10,"kind":"script","state":"started"})"},       // another command's
      {"11.json", R"({"id":11,"kind":"x","state":"running"})"},           // no such state
      {"12.json", R"({"id":12,"state":"ended","result":{"id":13}})"},     // another's result
      {"13.json", R"({"id":"13","kind":"x","state":"started"})"},         // an id of the wrong type
      {".5.json.tmp123456", R"({"id":5,"kind":"x","state":"started"})"},  // a write cut short
      {"05.json", R"({"id":5,"kind":"x","state":"started"})"},            // not a name it writes
      {"+5.json", R"({"id":5,"kind":"x","state":"started"})"},
      {"2147483648.json", R"({"id":0,"kind":"x","state":"started"})"},
      {"notes.txt", "?"},
  };
  for (const Stray& stray : strays) testing::writeFile(directory() / stray.name, stray.content, 0600);
  fs::create_directory(directory() / "14.json");
  testing::writeFile(directory() / "14.json" / "inside", "", 0600);
  testing::writeFile(directory() / "-6.json", R"({"id":-6,"kind":"service","state":"started"})", 0600);

  testing::LogCapture log;
  CommandLedger ledger(directory());
  const auto entries = ledger.takeBack();
  const std::string text = log.finish();

  ASSERT_THAT(ids(entries), ElementsAre(-6));
  EXPECT_EQ(entries[0].command.kind, "service");
  EXPECT_THAT(testing::entryNames(directory()), ElementsAre("-6.json"));
  EXPECT_EQ(lineCount(text), strays.size() + 1) << text;
  for (const Stray& stray : strays) {
    EXPECT_THAT(text, HasSubstr("stato dei comandi: rimosso " + (directory() / stray.name).string() + " ("))
        << stray.name;
  }
  EXPECT_THAT(text, HasSubstr((directory() / "7.json").string() + " (json: fine inattesa del documento)"));
  EXPECT_THAT(text, HasSubstr((directory() / "8.json").string() + " (voce non valida)"));
  EXPECT_THAT(text, HasSubstr((directory() / "notes.txt").string() + " (non è una voce)"));
  EXPECT_THAT(text, HasSubstr((directory() / "14.json").string() + " (read "));
}

// A directory that cannot be had (here a file stands in its way, which stops
// root too) costs one line while the writes keep failing, and one more when
// they fail again after working.
TEST_F(CommandLedgerTest, WritesThatFailCostOneLineForEachRunOfFailures) {
  const fs::path blocked = scratch_.path() / "blocked" / "zanto-agent";
  fs::create_directories(blocked.parent_path());
  testing::writeFile(blocked, "not a directory", 0600);

  testing::LogCapture log;
  CommandLedger ledger(blocked);
  EXPECT_THAT(ledger.takeBack(), IsEmpty());
  for (std::int32_t id = 1; id <= 3; ++id) {
    ledger.started(Command{id, "script", "", ""});
    ledger.ended(Command{id, "script", "", ""}, CommandResult{id, "ok", 0, std::nullopt});
    ledger.forget(id);
  }
  std::string text = log.finish();
  EXPECT_EQ(lineCount(text), 1u) << text;
  EXPECT_THAT(text, HasSubstr("stato dei comandi non salvato: mkdir " + blocked.string() +
                              ": Not a directory; i comandi proseguono, ma dopo un riavvio dell'agent "
                              "possono essere eseguiti di nuovo\n"));

  // Writable again, then not.
  testing::LogCapture second;
  fs::remove(blocked);
  fs::create_directory(blocked);
  ledger.started(Command{4, "script", "", ""});
  EXPECT_TRUE(fs::exists(blocked / "4.json"));
  fs::remove_all(blocked);
  testing::writeFile(blocked, "", 0600);
  ledger.ended(Command{4, "script", "", ""}, CommandResult{4, "ok", 0, std::nullopt});
  ledger.started(Command{5, "script", "", ""});
  text = second.finish();
  EXPECT_EQ(lineCount(text), 1u) << text;
  EXPECT_THAT(text, HasSubstr(" non salvato: open " + (blocked / "4.json").string()));
}

}  // namespace
}  // namespace zanto
