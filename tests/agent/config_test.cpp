#include "agent/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "support/private_mounts.h"
#include "support/read_back.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

using testing::entryNames;
using testing::readText;

void writeText(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A private directory under the system's temporary one, with a known umask.
class ConfigFile : public ::testing::Test {
 protected:
  testing::ScopedUmask mask_{022};
  testing::TempDir dir_;
  const fs::path root_ = dir_.path();
};

struct LoadCase {
  std::string name;
  std::string document;
  Config expected;
  std::string error;
};

TEST_F(ConfigFile, LoadsCompleteRecordsAndRejectsTheRest) {
  const std::vector<LoadCase> cases = {
      {"complete",
       R"({"server":"https://s.example","agent_id":"a1","secret":"s1"})",
       {"https://s.example", "a1", "s1"},
       ""},
      {"keys in any letter case", R"({"Server":"u","AGENT_ID":"a","Secret":"s"})", {"u", "a", "s"}, ""},
      {"extra member ignored",
       R"({"_comment":{"x":[1]},"server":"u","agent_id":"a","secret":"s"})",
       {"u", "a", "s"},
       ""},
      {"last duplicate wins",
       R"({"server":"u","agent_id":"a","secret":"s","secret":"t"})",
       {"u", "a", "t"},
       ""},
      {"texts kept as they are",
       "{\"server\":\"https://s/ \",\"agent_id\":\" \",\"secret\":\"\\u003c\"}",
       {"https://s/ ", " ", "<"},
       ""},
      {"indented and spaced",
       "\n{\n  \"server\": \"u\",\n  \"agent_id\": \"a\",\n  \"secret\": \"s\"\n}\n\n",
       {"u", "a", "s"},
       ""},
      {"no secret", R"({"server":"u","agent_id":"a"})", {}, "configurazione incompleta"},
      {"secret null", R"({"server":"u","agent_id":"a","secret":null})", {}, "configurazione incompleta"},
      {"empty agent id", R"({"server":"u","agent_id":"","secret":"s"})", {}, "configurazione incompleta"},
      {"folded key without underscore",
       R"({"server":"u","agentid":"a","secret":"s"})",
       {},
       "configurazione incompleta"},
      {"top-level null", "null", {}, "configurazione incompleta"},
      {"empty object", "{}", {}, "configurazione incompleta"},
      {"agent id a number",
       R"({"server":"u","agent_id":7,"secret":"s"})",
       {},
       R"(json: impossibile decodificare un numero in "agent_id" (tipo atteso: stringa))"},
      {"secret an object",
       R"({"server":"u","agent_id":"a","secret":{}})",
       {},
       R"(json: impossibile decodificare un oggetto in "secret" (tipo atteso: stringa))"},
      {"top-level array", "[]", {}, "json: impossibile decodificare un array (tipo atteso: oggetto)"},
      {"empty file", "", {}, "json: fine inattesa del documento"},
      {"cut short", R"({"server":"u",)", {}, "json: fine inattesa del documento"},
      {"second value",
       R"({"server":"u","agent_id":"a","secret":"s"}{})",
       {},
       "json: errore di sintassi alla riga 1, colonna 43: unexpected '{'; expected end of input"},
  };
  const fs::path path = root_ / "agent.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(path, c.document);
    const auto config = loadConfig(path);
    if (c.error.empty()) {
      ASSERT_TRUE(config.ok()) << config.error().message;
      EXPECT_EQ(config.value().server, c.expected.server);
      EXPECT_EQ(config.value().agentId, c.expected.agentId);
      EXPECT_EQ(config.value().secret, c.expected.secret);
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().message, c.error);
    }
  }
}

// `run` starts from the file with its URL parsed: a URL no request could go
// to is refused there, naming the file, after every refusal of loadConfig.
TEST_F(ConfigFile, TheRunConfigurationRefusesAServerUrlThatCannotBeUsed) {
  struct Case {
    std::string server;
    std::string error;  // the start of the message after "read PATH: "; empty: loads
  };
  const std::vector<Case> cases = {
      {"https://s.example", ""},
      {"http://admin:pw@127.0.0.1:8080/", ""},
      {"u", "URL non valido \"u\": "},
      {"https://s/ ", "URL non valido \"https://s/ \": "},
      {"ftp://s.example", "schema \"ftp\" non supportato nell'URL \"ftp://s.example\""},
      {"https://admin:s3cr3t@exa mple", "URL non valido \"https://admin:xxxxx@exa mple\": "},
      // Every endpoint's path would land in them.
      {"https://s.example?x=1",
       "l'URL del server \"https://s.example?x=1\" non può contenere una query (?) o un frammento (#)"},
      {"https://admin:s3cr3t@s.example/#",
       "l'URL del server \"https://admin:xxxxx@s.example/#\" non può contenere una query (?) o un frammento "
       "(#)"},
  };
  const fs::path path = root_ / "agent.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    writeText(path, R"({"server":")" + c.server + R"(","agent_id":"a","secret":"s"})");
    ASSERT_TRUE(loadConfig(path).ok());
    const Result<RunConfig> loaded = loadRunConfig(path);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().message;
      EXPECT_EQ(loaded.value().config.server, c.server);
      EXPECT_EQ(loaded.value().server.text(), c.server);
      EXPECT_EQ(loaded.value().config.agentId, "a");
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().kind, ErrorKind::invalidInput);
      EXPECT_EQ(loaded.error().message.rfind("read " + path.string() + ": " + c.error, 0), 0U)
          << loaded.error().message;
      EXPECT_EQ(loaded.error().message.find("s3cr3t"), std::string::npos) << loaded.error().message;
    }
  }
  // loadConfig's own refusals come first and unchanged.
  writeText(path, R"({"server":"","agent_id":"a","secret":"s"})");
  EXPECT_EQ(loadRunConfig(path).error().message, "configurazione incompleta");
  fs::remove(path);
  EXPECT_EQ(loadRunConfig(path).error().message, "open " + path.string() + ": No such file or directory");
}

TEST_F(ConfigFile, LoadPassesSystemErrorsOn) {
  const fs::path missing = root_ / "agent.json";
  EXPECT_EQ(loadConfig(missing).error().message, "open " + missing.string() + ": No such file or directory");
  fs::create_directory(missing);
  EXPECT_EQ(loadConfig(missing).error().message, "read " + missing.string() + ": Is a directory");
}

// Whatever is at the path, the load comes back at once with an error the
// fatal start line can show: a FIFO would hold the open for ever, /dev/zero
// would be read until memory runs out.
TEST_F(ConfigFile, LoadReadsOnlyARegularFileOfBoundedSize) {
  const std::string document = R"({"server":"u","agent_id":"a","secret":"s"})";
  const auto padded = [&](std::size_t size) { return document + std::string(size - document.size(), ' '); };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // after "read PATH: "; empty: the record loads
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "non è un file regolare"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "non è un file regolare"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"a valid document over the bound",
       [&](const fs::path& p) { writeText(p, padded(maxConfigBytes + 1)); },
       "file più grande di 1048576 byte"},
      {"a valid document at the bound", [&](const fs::path& p) { writeText(p, padded(maxConfigBytes)); }, ""},
      {"a link to a valid document",
       [&](const fs::path& p) {
         writeText(root_ / "real.json", document);
         fs::create_symlink(root_ / "real.json", p);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root_ / "agent.json";
    fs::remove_all(path);
    c.make(path);
    auto loading = std::async(std::launch::async, [&] { return loadConfig(path); });
    if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "still loading after 5 seconds";
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // releases a FIFO's open
      if (writer >= 0) ::close(writer);
    }
    const auto config = loading.get();
    const std::string got = config.ok() ? "loaded" : config.error().message;
    EXPECT_EQ(got, c.error.empty() ? "loaded" : "read " + path.string() + ": " + c.error);
  }
}

TEST_F(ConfigFile, SavesFiveLinesInFieldOrder) {
  const fs::path path = root_ / "agent.json";
  ASSERT_TRUE(saveConfig({"https://s.example/\n", "a<&>1", "s\"\\\t\xFF"}, path).ok());
  EXPECT_EQ(readText(path),
            "{\n"
            "  \"server\": \"https://s.example/\\n\",\n"
            "  \"agent_id\": \"a\\u003c\\u0026\\u003e1\",\n"
            "  \"secret\": \"s\\\"\\\\\\t\\ufffd\"\n"
            "}");

  ASSERT_TRUE(saveConfig({}, path).ok());
  EXPECT_EQ(readText(path), "{\n  \"server\": \"\",\n  \"agent_id\": \"\",\n  \"secret\": \"\"\n}");
}

TEST_F(ConfigFile, SaveThenLoadGivesTheRecordBack) {
  const fs::path path = root_ / "agent.json";
  const Config config{"https://s.example", "\xE2\x80\xA8id", "s3cr\xC3\xA9t"};
  ASSERT_TRUE(saveConfig(config, path).ok());
  const auto loaded = loadConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().server, config.server);
  EXPECT_EQ(loaded.value().agentId, config.agentId);
  EXPECT_EQ(loaded.value().secret, config.secret);

  // Saving does not check completeness; loading does.
  ASSERT_TRUE(saveConfig({"u", "", "s"}, path).ok());
  EXPECT_EQ(loadConfig(path).error().message, "configurazione incompleta");
}

// A save writes nothing that the next load would refuse but for
// completeness: an enrollment never stores an identity `run` then refuses.
TEST_F(ConfigFile, ASaveRefusesWhatALoadWouldRefuseAndKeepsTheOldFile) {
  const fs::path path = root_ / "zanto" / "agent.json";
  ASSERT_TRUE(saveConfig({"u", "", "s"}, path).ok());
  const std::size_t frame = readText(path).size();  // the file's bytes around an empty agent id
  const std::string headerError =
      ": l'identità dell'agente contiene un carattere che non può stare in un'intestazione HTTP";
  struct Case {
    std::string name;
    Config config;
    std::string error;  // after "write PATH"; empty: saved, and loaded back
  };
  const std::vector<Case> cases = {
      {"an agent id of 2,000,000 bytes",
       {"u", std::string(2'000'000, 'a'), "s"},
       ": file più grande di 1048576 byte"},
      {"a file one byte over the bound",
       {"u", std::string(maxConfigBytes - frame + 1, 'a'), "s"},
       ": file più grande di 1048576 byte"},
      // Escapes count as the file has them: six bytes for each "<".
      {"escapes over the bound",
       {"u", std::string(maxConfigBytes / 6 + 1, '<'), "s"},
       ": file più grande di 1048576 byte"},
      {"a file at the bound", {"u", std::string(maxConfigBytes - frame, 'a'), "s"}, ""},
      {"a line feed in the secret", {"u", "a", "s\n"}, headerError},
      {"a carriage return in the agent id", {"u", "a\r", "s"}, headerError},
      {"a NUL byte in the secret", {"u", "a", std::string("s\0t", 3)}, headerError},
      {"DEL in the agent id", {"u", "a\x7f", "s"}, headerError},
      // What a header carries: a tab, blanks, bytes beyond ASCII; and the server is no header.
      {"a tab, blanks and UTF-8", {"u\n", "\ta b\xC3\xA9", " "}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(saveConfig({"old", "old-id", "old-secret"}, path).ok());
    const std::string old = readText(path);
    const Status saved = saveConfig(c.config, path);
    if (c.error.empty()) {
      ASSERT_TRUE(saved.ok()) << saved.error().message;
      const auto loaded = loadConfig(path);
      ASSERT_TRUE(loaded.ok()) << loaded.error().message;
      EXPECT_EQ(loaded.value().agentId, c.config.agentId);
      continue;
    }
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, "write " + path.string() + c.error);
    EXPECT_EQ(readText(path), old);
    EXPECT_EQ(entryNames(path.parent_path()), std::vector<std::string>{"agent.json"});
  }

  // Refused before anything is made: no directory either.
  const fs::path fresh = root_ / "fresh" / "agent.json";
  EXPECT_FALSE(saveConfig({"u", "a", "s\n"}, fresh).ok());
  EXPECT_FALSE(fs::exists(fresh.parent_path()));
}

TEST_F(ConfigFile, LoadRefusesAnIdentityNoHeaderCanCarry) {
  const fs::path path = root_ / "agent.json";
  struct Case {
    std::string document;
    bool loads;
  };
  const std::vector<Case> cases = {
      {R"({"server":"u","agent_id":"a\nX-Other: 1","secret":"s"})", false},
      {R"({"server":"u","agent_id":"a","secret":"s\u0000"})", false},
      {R"({"server":"u","agent_id":"a","secret":"\u007f"})", false},
      {R"({"server":"u\n","agent_id":"a\tb","secret":"\u00e9 "})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    writeText(path, c.document);
    const auto loaded = loadConfig(path);
    const std::string got = loaded.ok() ? "loaded" : loaded.error().message;
    EXPECT_EQ(got, c.loads ? "loaded"
                           : "read " + path.string() +
                                 ": l'identità dell'agente contiene un carattere che non può stare in "
                                 "un'intestazione HTTP");
  }
}

// What enrollment asks of the identity a server issued, beyond what a
// load asks of the file: all of it there, within the bound, and nothing a
// header would lose.
TEST(IssuedIdentity, IsRefusedWhenRunCouldNotUseItAsIssued) {
  const std::string none = "il server non ha fornito l'identità dell'agente (agent_id o secret vuoto)";
  const std::string padded = "l'identità fornita dal server ha spazi all'inizio o alla fine";
  const std::string tooLong = "l'identità fornita dal server supera i 4096 byte";
  const std::string longest(maxIdentityBytes, 'x');
  struct Case {
    std::string name;
    Config config;
    std::string error;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"a plain identity", {"https://s", "a-1", "s-1"}, ""},
      {"blanks, tabs and UTF-8 inside", {"https://s", "a 1", "s\t\xC3\xA9!"}, ""},
      {"both at the bound", {"https://s", longest, longest}, ""},
      {"an empty agent id", {"https://s", "", "s-1"}, none},
      {"an empty secret", {"https://s", "a-1", ""}, none},
      {"both empty", {"https://s", "", ""}, none},
      {"an agent id one byte over the bound", {"https://s", longest + "x", "s-1"}, tooLong},
      {"a secret one byte over the bound", {"https://s", "a-1", longest + "x"}, tooLong},
      {"one blank", {"https://s", " ", "s-1"}, padded},
      {"a blank first", {"https://s", " a-1", "s-1"}, padded},
      {"a blank last", {"https://s", "a-1", "s-1 "}, padded},
      {"a tab first", {"https://s", "a-1", "\ts-1"}, padded},
      {"a tab last", {"https://s", "a-1\t", "s-1"}, padded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status checked = checkIssuedIdentity(c.config);
    EXPECT_EQ(checked.ok() ? "" : checked.error().message, c.error);
  }
}

TEST_F(ConfigFile, ExtraMembersGoAtTheNextSave) {
  const fs::path path = root_ / "agent.json";
  writeText(path, R"({"note":"hand-written","Server":"u","agent_id":"a","secret":"s"})");
  const auto loaded = loadConfig(path);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(saveConfig(loaded.value(), path).ok());
  EXPECT_EQ(readText(path), "{\n  \"server\": \"u\",\n  \"agent_id\": \"a\",\n  \"secret\": \"s\"\n}");
}

TEST_F(ConfigFile, CreatesMissingDirectoriesPrivately) {
  const fs::path path = root_ / "etc" / "zanto" / "agent.json";
  ::umask(0);
  ASSERT_TRUE(saveConfig({"u", "a", "s"}, path).ok());
  EXPECT_EQ(modeOf(root_ / "etc"), 0700);
  EXPECT_EQ(modeOf(root_ / "etc" / "zanto"), 0700);
  EXPECT_EQ(modeOf(path), 0600);
}

TEST_F(ConfigFile, ModesUnderARestrictiveMask) {
  const fs::path path = root_ / "zanto" / "agent.json";
  ::umask(077);
  ASSERT_TRUE(saveConfig({"u", "a", "s"}, path).ok());
  EXPECT_EQ(modeOf(root_ / "zanto"), 0700);
  EXPECT_EQ(modeOf(path), 0600);
}

TEST_F(ConfigFile, AnExistingDirectoryKeepsItsMode) {
  const fs::path directory = root_ / "zanto";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  ASSERT_TRUE(saveConfig({"u", "a", "s"}, directory / "agent.json").ok());
  EXPECT_EQ(modeOf(directory), 0755);
  EXPECT_EQ(modeOf(directory / "agent.json"), 0600);
}

TEST_F(ConfigFile, AnExistingFileIsMadePrivateAgain) {
  const fs::path path = root_ / "agent.json";
  writeText(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(saveConfig({"u", "a", "s"}, path).ok());
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(entryNames(root_), std::vector<std::string>{"agent.json"});
}

TEST_F(ConfigFile, AFailedSaveKeepsTheOldFile) {
  const fs::path path = root_ / "agent.json";
  writeText(path, "old");

  // A directory where the directory of the file should be.
  const fs::path blocked = root_ / "agent.json" / "agent.json";
  EXPECT_EQ(saveConfig({"u", "a", "s"}, blocked).error().message,
            "mkdir " + path.string() + ": Not a directory");

  // A directory in the file's place: written beside it, then refused by rename.
  const fs::path occupied = root_ / "occupied";
  fs::create_directories(occupied / "inside");
  EXPECT_EQ(saveConfig({"u", "a", "s"}, occupied).error().message,
            "rename " + occupied.string() + ": Is a directory");
  EXPECT_EQ(readText(path), "old");
  std::vector<std::string> entries = entryNames(root_);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"agent.json", "occupied"}));

  if (::geteuid() != 0) {  // root writes into read-only directories anyway
    ASSERT_EQ(::chmod(root_.c_str(), 0500), 0);
    EXPECT_EQ(saveConfig({"u", "a", "s"}, path).error().message,
              "open " + path.string() + ": Permission denied");
    ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
    EXPECT_EQ(readText(path), "old");
    EXPECT_EQ(entryNames(root_).size(), 2U);
  }
}

// The fixed path, as root inside a private mount namespace with a fresh /etc.
TEST(ConfigAtFixedPath, SavesUnderEtcAsRoot) {
  if (!testing::inPrivateMountNamespace()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(testing::runAgainInPrivateMountNamespace(), 0);
    return;
  }
  ASSERT_EQ(::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  ::umask(022);

  // First save: the directory and the file are made private.
  ASSERT_TRUE(saveConfig({"https://s.example", "a", "s"}).ok());
  EXPECT_EQ(modeOf("/etc/zanto"), 0700);
  EXPECT_EQ(modeOf("/etc/zanto/agent.json"), 0600);
  const auto loaded = loadConfig();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded.value().agentId, "a");

  // A directory opened up by hand stays so; a file given away comes back to root, 0600.
  ASSERT_EQ(::chmod("/etc/zanto", 0755), 0);
  ASSERT_EQ(::chmod("/etc/zanto/agent.json", 0644), 0);
  ASSERT_EQ(::chown("/etc/zanto/agent.json", 1234, 1234), 0);
  ASSERT_TRUE(saveConfig({"https://s.example", "b", "s"}).ok());
  EXPECT_EQ(modeOf("/etc/zanto"), 0755);
  struct stat info {};
  ASSERT_EQ(::stat("/etc/zanto/agent.json", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  EXPECT_EQ(info.st_uid, 0U);
  EXPECT_EQ(info.st_gid, 0U);
  EXPECT_EQ(loadConfig().value().agentId, "b");

  // A read-only place: the save fails, the old file stays whole, nothing is left beside it.
  ASSERT_EQ(::mount("/etc/zanto", "/etc/zanto", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, "/etc/zanto", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  EXPECT_EQ(saveConfig({"https://s.example", "c", "s"}).error().message,
            "open /etc/zanto/agent.json: Read-only file system");
  EXPECT_EQ(loadConfig().value().agentId, "b");
  EXPECT_EQ(entryNames("/etc/zanto"), std::vector<std::string>{"agent.json"});
}

}  // namespace
}  // namespace zanto
