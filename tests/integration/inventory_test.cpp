// The built program's `inventory` command, seen from outside: the indented
// document and the metrics line it prints, first on this machine as it is
// (as root and as an unprivileged user), then in a sandbox where the fixture
// machines' files are bound over /proc, /etc and /sys/class and fake host
// tools are the only programs on PATH.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/build_info.h"
#include "integration/as_nobody.h"
#include "support/program_run.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;
using Document = nlohmann::ordered_json;

const std::vector<std::string> inventoryKeys = {
    "agent_version", "arch",      "cpu_cores", "cpu_model", "device_type",  "disks",    "distro",
    "hostname",      "ip_local",  "last_user", "mac",       "manufacturer", "model",    "os",
    "os_version",    "ram_total", "serial",    "services",  "software",     "uptime_s",
};

using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::MatchesRegex;

// The metrics line with memory use `ram` (a pattern).
std::string metricsLinePattern(const std::string& ram) {
  return R"(metriche: map\[cpu:[0-9.]+ disk:[0-9.]+ ram:)" + ram + "\\]\n";
}

fs::path fixtureDirectory(std::string_view machine) {
  return fs::path(ZANTO_SOURCE_DIR) / "tests/fixtures/host" / machine;
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1);
}

std::vector<std::string> keysOf(const Document& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

void writeFile(const fs::path& file, std::string_view content, fs::perms mode) {
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  fs::permissions(file, mode);
}

// A temporary directory of the test's own, removed with everything in it.
class TempDirectory {
 public:
  const fs::path& path() const { return dir_.path(); }

  fs::path write(const std::string& name, std::string_view content) const {
    writeFile(path() / name, content, fs::perms(0644));
    return path() / name;
  }

  fs::path directory(const std::string& name) const {
    fs::create_directories(path() / name);
    return path() / name;
  }

 private:
  TempDir dir_;
};

// Each member on a line of its own, indented by two spaces per level, one
// blank after each colon, nothing trailing.
void expectIndentedLayout(std::string_view json) {
  std::vector<char> open;  // '{' or '[' per level
  std::size_t start = 0;
  while (start < json.size()) {
    auto stop = json.find('\n', start);
    if (stop == std::string_view::npos) stop = json.size();
    const auto line = json.substr(start, stop - start);
    start = stop + 1;
    SCOPED_TRACE(std::string(line));
    ASSERT_FALSE(line.empty());
    const auto indent = line.find_first_not_of(' ');
    ASSERT_NE(indent, std::string_view::npos);
    const auto body = line.substr(indent);
    const bool closes = body[0] == '}' || body[0] == ']';
    if (closes) {
      ASSERT_FALSE(open.empty());
      EXPECT_EQ(body[0], open.back() == '{' ? '}' : ']');
      open.pop_back();
    }
    EXPECT_EQ(indent, 2 * open.size());
    EXPECT_NE(line.back(), ' ');
    if (!closes && !open.empty() && open.back() == '{') {
      const auto colon = body.find("\": ");
      EXPECT_TRUE(body[0] == '"' && colon != std::string_view::npos && colon + 3 < body.size() &&
                  body[colon + 3] != ' ');
    }
    const char last = line.back() == ',' ? line[line.size() - 2] : line.back();
    if (!closes && (last == '{' || last == '[')) open.push_back(last);
  }
  EXPECT_TRUE(open.empty());
}

// A list of the record: null, or a non-empty array of objects with exactly these keys.
void expectList(const Document& list, const std::vector<std::string>& keys) {
  if (list.is_null()) return;
  ASSERT_TRUE(list.is_array()) << list;
  EXPECT_FALSE(list.empty()) << "an empty list is written as null";
  for (const auto& entry : list) {
    ASSERT_TRUE(entry.is_object()) << entry;
    EXPECT_EQ(keysOf(entry), keys) << entry;
  }
}

void expectEntryTypes(const Document& document) {
  expectList(document["disks"], {"free", "fs", "name", "total", "used_pct"});
  expectList(document["software"], {"name", "version"});
  expectList(document["services"], {"display", "name", "start", "status"});
  for (const auto& disk : document["disks"]) {
    EXPECT_TRUE(disk["name"].is_string() && disk["fs"].is_string()) << disk;
    EXPECT_TRUE(disk["total"].is_number_unsigned() && disk["free"].is_number_unsigned()) << disk;
    EXPECT_TRUE(disk["used_pct"].is_number()) << disk;
  }
  for (const auto& package : document["software"]) {
    EXPECT_TRUE(package["name"].is_string() && package["version"].is_string()) << package;
  }
  for (const auto& service : document["services"]) {
    for (const auto& [key, value] : service.items()) EXPECT_TRUE(value.is_string()) << key;
    EXPECT_TRUE(service["status"] == "In esecuzione" || service["status"] == "Fermo") << service;
  }
}

// What one `inventory` run printed, taken apart once its shape is checked:
// the indented document with its 20 keys in order, a line feed, one metrics
// line and nothing more; nothing on standard error; status 0.
struct InventoryPrint {
  Document document;
  std::string metrics;
};

void takeApart(const ProgramRun& run, InventoryPrint& print) {
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.rfind("{\n", 0), 0u) << run.out;
  const auto end = run.out.find("\n}\n");
  ASSERT_NE(end, std::string::npos) << run.out;
  const auto json = std::string_view(run.out).substr(0, end + 2);
  print.metrics = run.out.substr(end + 3);
  EXPECT_THAT(print.metrics, MatchesRegex(metricsLinePattern("[0-9.]+")));
  ASSERT_NO_FATAL_FAILURE(expectIndentedLayout(json));

  print.document = Document::parse(json, nullptr, false);
  ASSERT_FALSE(print.document.is_discarded()) << json;
  ASSERT_TRUE(print.document.is_object());
  ASSERT_EQ(keysOf(print.document), inventoryKeys);
  const auto& document = print.document;
  for (const auto* key :
       {"agent_version", "arch", "cpu_model", "device_type", "distro", "hostname", "ip_local", "last_user",
        "mac", "manufacturer", "model", "os", "os_version", "serial"}) {
    EXPECT_TRUE(document[key].is_string()) << key << ": " << document[key];
  }
  for (const auto* key : {"cpu_cores", "uptime_s"}) {
    EXPECT_TRUE(document[key].is_number_integer()) << key << ": " << document[key];
    EXPECT_LE(document[key].get<std::int64_t>(), std::numeric_limits<std::int32_t>::max()) << key;
  }
  EXPECT_TRUE(document["ram_total"].is_number_unsigned()) << document["ram_total"];
  EXPECT_EQ(document["os"], "Linux");
  EXPECT_EQ(document["arch"], ZANTO_TARGET_ARCH);
  EXPECT_EQ(document["agent_version"], "0.1.0");
  const auto& type = document["device_type"];
  EXPECT_TRUE(type == "Portatile" || type == "Postazione" || type == "Server") << type;
  expectEntryTypes(document);
}

ProgramRun inventory(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {ZANTO_AGENT_BINARY, "inventory"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return runProgram(argv);
}

std::string hostName() {
  struct utsname names {};
  return ::uname(&names) == 0 ? names.nodename : "";
}

std::int64_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

std::uint64_t memTotalKib() {
  std::istringstream lines(readText("/proc/meminfo"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("MemTotal:", 0) == 0) return std::stoull(line.substr(9));
  }
  return 0;
}

double uptimeSeconds() { return std::stod(readText("/proc/uptime")); }

// The hardware address, written as the agent writes it, of the interface
// that is up, is not a loopback and holds `address`; none when none does.
std::optional<std::string> macOfInterfaceWith(const std::string& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> name;
  for (auto* entry = list; entry != nullptr && !name; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* inet = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &inet->sin_addr, text, sizeof text) != nullptr && address == text) {
      name = entry->ifa_name;
    }
  }
  std::optional<std::string> mac;
  for (auto* entry = list; entry != nullptr && name && !mac; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET || *name != entry->ifa_name) {
      continue;
    }
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    std::string written;
    for (int i = 0; i < link->sll_halen; ++i) {
      char pair[4];
      std::snprintf(pair, sizeof pair, "%s%02x", i == 0 ? "" : ":", link->sll_addr[i]);
      written += pair;
    }
    mac = written;
  }
  ::freeifaddrs(list);
  return mac;
}

// The address and the hardware address come as a pair, from one of this machine's interfaces.
void expectNetworkOfThisMachine(const Document& document) {
  const auto address = document["ip_local"].get<std::string>();
  const auto mac = document["mac"].get<std::string>();
  if (address.empty()) {
    EXPECT_EQ(mac, "");
    return;
  }
  EXPECT_THAT(address, MatchesRegex(R"([0-9]{1,3}(\.[0-9]{1,3}){3})"));
  EXPECT_FALSE(address.rfind("169.254.", 0) == 0) << address;
  EXPECT_THAT(mac, MatchesRegex("[0-9a-f]{2}(:[0-9a-f]{2})+"));
  EXPECT_EQ(macOfInterfaceWith(address), mac) << address;
}

TEST(InventoryProgram, PrintsThisMachine) {
  const auto uptimeBefore = uptimeSeconds();
  const auto run = inventory();
  const auto uptimeAfter = uptimeSeconds();
  InventoryPrint print;
  ASSERT_NO_FATAL_FAILURE(takeApart(run, print));
  const auto& document = print.document;

  EXPECT_EQ(document["hostname"], hostName());
  EXPECT_EQ(document["cpu_cores"], usableCpus());
  EXPECT_EQ(document["ram_total"], memTotalKib() * 1024);
  const auto kernel = "(kernel " + trimmed(readText("/proc/sys/kernel/osrelease")) + ")";
  EXPECT_THAT(document["os_version"].get<std::string>(), AnyOf(EndsWith(" " + kernel), Eq(kernel)));
  const auto uptime = document["uptime_s"].get<std::int64_t>();
  EXPECT_GE(uptime, static_cast<std::int64_t>(uptimeBefore));
  EXPECT_LE(uptime, static_cast<std::int64_t>(uptimeAfter));
  expectNetworkOfThisMachine(document);
}

TEST(InventoryProgram, IgnoresFurtherArguments) {
  InventoryPrint print;
  ASSERT_NO_FATAL_FAILURE(takeApart(inventory({"--server", "x", "-h", "run", ""}), print));
  EXPECT_EQ(print.document["hostname"], hostName());
}

TEST(InventoryProgram, NeedsNoRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test itself runs without root: PrintsThisMachine covers it";
  const TempDirectory copy;
  const auto agent = agentForNobody(copy.path());
  if (!agent) GTEST_SKIP() << "setpriv is missing or nobody cannot run the agent here";

  auto argv = asNobody;
  argv.insert(argv.end(), {agent->string(), "inventory"});
  InventoryPrint unprivileged;
  ASSERT_NO_FATAL_FAILURE(takeApart(runProgram(argv), unprivileged));
  InventoryPrint privileged;
  ASSERT_NO_FATAL_FAILURE(takeApart(inventory(), privileged));
  for (const auto* key : {"hostname", "os_version", "distro", "cpu_model", "cpu_cores", "ram_total",
                          "ip_local", "mac", "manufacturer", "model"}) {
    EXPECT_EQ(unprivileged.document[key], privileged.document[key]) << key;
  }
}

// One reply of a fake host tool: the exact arguments it answers and what it prints.
struct Reply {
  std::vector<std::string> arguments;
  std::string output;
};

struct FakeTool {
  std::string name;
  std::vector<Reply> replies;
};

std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A tool that appends its name and arguments to `calls` and prints the reply
// its arguments select; any other arguments get a complaint and status 2.
void writeFakeTool(const fs::path& bin, const fs::path& calls, const FakeTool& tool) {
  std::string script = "#!/bin/sh\nprintf '%s\\n' " + shellQuoted(tool.name) + "\"${*:+ $*}\" >> " +
                       shellQuoted(calls.string()) + "\n";
  for (const auto& reply : tool.replies) {
    std::string joined;
    for (const auto& argument : reply.arguments) joined += (joined.empty() ? "" : " ") + argument;
    script += "if [ $# -eq " + std::to_string(reply.arguments.size()) +
              " ] && [ \"$*\" = " + shellQuoted(joined) + " ]; then printf '%s' " +
              shellQuoted(reply.output) + "; exit 0; fi\n";
  }
  script += "echo \"" + tool.name + ": unexpected arguments: $*\"\nexit 2\n";
  writeFile(bin / tool.name, script, fs::perms(0755));
}

const std::vector<std::string> getDefault = {"get-default"};
const std::vector<std::string> listUnits = {"list-units",  "--type=service", "--all",
                                            "--no-legend", "--plain",        "--no-pager"};
const std::vector<std::string> dpkgList = {"-W", "-f=${Package}\t${Version}\n"};
const std::vector<std::string> rpmList = {"-qa", "--qf", "%{NAME}\t%{VERSION}-%{RELEASE}\n"};

std::string callLine(const std::string& tool, const std::vector<std::string>& arguments) {
  std::string line = tool;
  for (const auto& argument : arguments) line += " " + argument;
  return line + "\n";
}

// A fixture machine: its files bound over the real ones, its tools on PATH,
// the tool runs the inventory makes there, and the memory use its meminfo gives (a pattern).
struct Machine {
  std::string name;
  std::vector<FakeTool> tools;
  std::string calls;
  std::string ram;
};

void PrintTo(const Machine& machine, std::ostream* out) { *out << machine.name; }

class FixtureMachine : public ::testing::TestWithParam<Machine> {};

TEST_P(FixtureMachine, PrintsWhatItsFilesAndToolsSay) {
  if (!Sandbox::usable()) GTEST_SKIP() << "needs root for the sandbox";
  if (!fs::is_directory("/sys/class")) GTEST_SKIP() << "no /sys/class to cover here";
  const auto& machine = GetParam();
  const auto fixture = fixtureDirectory(machine.name);
  const auto root = fixture / "root";

  TempDirectory scratch;
  const auto bin = scratch.directory("bin");
  const auto calls = scratch.write("calls", "");
  for (const auto& tool : machine.tools) writeFakeTool(bin, calls, tool);

  Sandbox box;
  for (const auto* file : {"/proc/meminfo", "/proc/cpuinfo", "/proc/uptime", "/etc/os-release"}) {
    box.bind(root / fs::path(file).relative_path(), file);
  }
  // The whole of /sys/class: the DMI files and, on the laptop, its battery; nothing of the real machine's.
  const auto classes = fs::is_directory(root / "sys/class") ? root / "sys/class" : scratch.directory("class");
  box.bind(classes, "/sys/class");
  // Only the agent gets the fake tools as its whole PATH: the sandbox's own set-up needs the real one.
  const auto run = box.run({"/usr/bin/env", "PATH=" + bin.string(), ZANTO_AGENT_BINARY, "inventory"});

  InventoryPrint print;
  ASSERT_NO_FATAL_FAILURE(takeApart(run, print));
  const auto& actual = print.document;
  EXPECT_EQ(readText(calls), machine.calls);
  EXPECT_THAT(print.metrics, MatchesRegex(metricsLinePattern(machine.ram)));

  // The fixture's own expected record, with what the sandbox leaves to the real machine taken from it:
  // the host name, the CPUs, the network, the disks and the kernel release.
  auto expectedText = readText(fixture / "inventory.json");
  expectedText.replace(expectedText.find("@ARCH@"), 6, buildArch);
  auto expected = Document::parse(expectedText);
  for (const auto* key : {"hostname", "cpu_cores", "ip_local", "mac", "disks"}) expected[key] = actual[key];
  auto osVersion = expected["os_version"].get<std::string>();
  const auto fixtureKernel = "(kernel " + trimmed(readText(root / "proc/sys/kernel/osrelease")) + ")";
  ASSERT_EQ(osVersion.rfind(fixtureKernel), osVersion.size() - fixtureKernel.size()) << osVersion;
  osVersion.replace(osVersion.size() - fixtureKernel.size(), fixtureKernel.size(),
                    "(kernel " + trimmed(readText("/proc/sys/kernel/osrelease")) + ")");
  expected["os_version"] = osVersion;
  EXPECT_EQ(actual, expected);

  EXPECT_EQ(actual["hostname"], hostName());
  EXPECT_EQ(actual["cpu_cores"], usableCpus());
  expectNetworkOfThisMachine(actual);
}

const std::string x86ServerServices =
    "cron.service loaded active running Regular background program processing daemon\n"
    "postgresql@15-main.service loaded active running PostgreSQL Cluster 15-main\n"
    "ssh.service loaded active running OpenBSD Secure Shell server\n"
    "systemd-fsck@dev-sda2.service loaded active exited File System Check on /dev/sda2\n"
    "nfs-server.service not-found inactive dead nfs-server.service";

const std::string laptopServices =
    "NetworkManager.service loaded active running Network Manager\n"
    "bluetooth.service loaded active running Bluetooth service\n"
    "dnf-makecache.service loaded inactive dead dnf makecache\n"
    "systemd-rfkill.service masked inactive dead systemd-rfkill.service";

INSTANTIATE_TEST_SUITE_P(
    InventoryProgram, FixtureMachine,
    ::testing::Values(
        // dpkg-query wins over rpm; multi-user.target makes a server.
        Machine{
            .name = "x86-server",
            .tools =
                {{"who",
                  {{{},
                    "admin    pts/0        2024-05-02 09:14 (10.0.0.5)\n"
                    "root     tty1         2024-05-01 18:02\n"}}},
                 {"systemctl", {{getDefault, "multi-user.target\n"}, {listUnits, x86ServerServices}}},
                 {"dpkg-query",
                  {{dpkgList,
                    "adduser\t3.134\nbash\t5.2.15-2+b2\nlibc6\t2.36-9+deb12u4\nvim-tiny\t2:9.0.1378-2\n"}}},
                 {"rpm", {{rpmList, "never\t1\n"}}}},
            .calls = callLine("who", {}) + callLine("systemctl", getDefault) +
                     callLine("dpkg-query", dpkgList) + callLine("systemctl", listUnits),
            .ram = "75",
        },
        // BAT0 makes a laptop without asking systemd for its default target; rpm lists the packages.
        Machine{
            .name = "laptop",
            .tools = {{"who",
                       {{{},
                         "anna     seat0        2024-05-02 08:01 (login screen)\n"
                         "anna     tty2         2024-05-02 08:01 (tty2)\n"}}},
                      {"systemctl", {{getDefault, "graphical.target\n"}, {listUnits, laptopServices}}},
                      {"rpm", {{rpmList, "kernel-core\t6.6.8-200.fc39\nfirefox\t121.0-1.fc39\n"}}}},
            .calls = callLine("who", {}) + callLine("rpm", rpmList) + callLine("systemctl", listUnits),
            .ram = R"(30\.5)",
        },
        // No tools at all: last_user is the first word of the runner's complaint, the lists are null,
        // and with no DMI files the hardware is unnamed.
        Machine{.name = "container", .tools = {}, .calls = "", .ram = R"(25\.2)"}),
    [](const ::testing::TestParamInfo<Machine>& info) {
      auto name = info.param.name;
      for (auto& c : name) c = c == '-' ? '_' : c;
      return name;
    });

TEST(InventoryProgram, PrintsAMachineWhereEveryFactIsMissing) {
  if (!Sandbox::usable()) GTEST_SKIP() << "needs root for the sandbox";
  TempDirectory scratch;
  const auto empty = scratch.write("empty", "");
  const auto bin = scratch.directory("bin");
  Sandbox box;
  for (const auto* file : {"/proc/meminfo", "/proc/cpuinfo", "/proc/uptime", "/etc/os-release"}) {
    box.bind(empty, file);
  }
  box.bind(scratch.directory("class"), "/sys/class");
  const auto run =
      box.run({"/usr/bin/env", "PATH=" + bin.string(), ZANTO_AGENT_BINARY, "inventory", "extra"});

  InventoryPrint print;
  ASSERT_NO_FATAL_FAILURE(takeApart(run, print));
  const auto& actual = print.document;
  EXPECT_THAT(print.metrics, MatchesRegex(metricsLinePattern("0")));
  const Document expected = {
      {"agent_version", "0.1.0"},
      {"arch", buildArch},
      {"cpu_cores", actual["cpu_cores"]},
      {"cpu_model", ""},
      {"device_type", "Server"},
      {"disks", actual["disks"]},
      {"distro", ""},
      {"hostname", actual["hostname"]},
      {"ip_local", actual["ip_local"]},
      {"last_user", "exec:"},
      {"mac", actual["mac"]},
      {"manufacturer", ""},
      {"model", ""},
      {"os", "Linux"},
      {"os_version", "(kernel " + trimmed(readText("/proc/sys/kernel/osrelease")) + ")"},
      {"ram_total", 0},
      {"serial", ""},
      {"services", nullptr},
      {"software", nullptr},
      {"uptime_s", 0},
  };
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace zanto::testing
