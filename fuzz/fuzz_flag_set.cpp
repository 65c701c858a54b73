// Command lines of arbitrary bytes through the install flag set: the input is
// split at NUL bytes into arguments. Beyond not crashing, a parse must be
// whole and consistent: the arguments left are a tail of those given, each
// value came from the command line, help and errors carry the exact help,
// and values given back as "-name=value" parse to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_flags.h"
#include "cli/flag_set.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Whether `value` could have come from `arguments`: a whole argument, or what follows an "=".
bool fromArguments(const std::string& value, const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == value) return true;
    const auto equals = argument.find('=');
    if (equals != std::string::npos && std::string_view(argument).substr(equals + 1) == value) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zanto::FlagSet flags = zanto::installFlagSet();
  static const std::string help = flags.help();

  std::vector<std::string> arguments;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= input.size();) {
    const auto end = std::min(input.find('\0', start), input.size());
    arguments.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  const auto parse = flags.parse(arguments);
  switch (parse.end) {
    case zanto::FlagParse::End::parsed: {
      check(parse.message.empty() && parse.exitStatus() == 0);
      check(parse.values.size() == 2 && parse.values.contains("server") && parse.values.contains("token"));
      check(parse.remaining.size() <= arguments.size());
      check(std::equal(parse.remaining.rbegin(), parse.remaining.rend(), arguments.rbegin()));
      for (const auto& [name, value] : parse.values) check(value.empty() || fromArguments(value, arguments));
      const std::vector<std::string> again = {"-server=" + parse.value("server"),
                                              "--token=" + parse.value("token")};
      const auto reparse = flags.parse(again);
      check(reparse.end == zanto::FlagParse::End::parsed && reparse.values == parse.values &&
            reparse.remaining.empty());
      break;
    }
    case zanto::FlagParse::End::help:
      check(parse.message == help && parse.exitStatus() == 0);
      break;
    case zanto::FlagParse::End::error: {
      check(parse.exitStatus() == 2);
      check(parse.message.size() > help.size() && parse.message.ends_with(help));
      const std::string_view line(parse.message.data(), parse.message.size() - help.size());
      check(line.starts_with("flag provided but not defined: -") ||
            line.starts_with("flag needs an argument: -") || line.starts_with("bad flag syntax: "));
      check(line.ends_with('\n'));
      break;
    }
  }
  return 0;
}
