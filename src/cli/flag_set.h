// The options of one command word, parsed the way administrators know from
// many command-line tools: "-name value", "--name value", "-name=value" and
// "--name=value"; parsing stops at the first argument that is not an option
// and after "--"; "-h" and "-help" ask for the help. Parsing is a pure
// function: it returns the values, or the help or error text that the
// command writes to standard error before it ends (status 0 after the help,
// 2 after an error).
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zanto {

struct FlagParse {
  enum class End { parsed, help, error };

  End end = End::parsed;
  // Every defined option: its last given value, else its default.
  std::map<std::string, std::string, std::less<>> values;
  // The arguments from where parsing stopped, a consumed "--" excluded.
  std::vector<std::string> remaining;
  // For help and error: the whole text for standard error (an error's line first, then the help).
  std::string message;

  // What the process ends with when the parse ends the command: 0 after the help, 2 after an error.
  [[nodiscard]] int exitStatus() const { return end == End::error ? 2 : 0; }
  // The value of a defined option (the empty text for a name that is not defined).
  [[nodiscard]] const std::string& value(std::string_view name) const;
};

class FlagSet {
 public:
  // `name` is the command word; the help begins "Usage of NAME:".
  explicit FlagSet(std::string name);

  // Defines a text option. A name is not empty, does not begin with "-" and holds no "=";
  // defining a name again replaces it.
  FlagSet& addString(std::string name, std::string help, std::string defaultValue = {});

  [[nodiscard]] const std::string& name() const { return name_; }

  // "Usage of NAME:" and, per option in order of names, "  -NAME string" and "    \tHELP" lines.
  [[nodiscard]] std::string help() const;

  // Parses the arguments that follow the command word.
  [[nodiscard]] FlagParse parse(std::span<const std::string> arguments) const;

 private:
  struct Option {
    std::string help;
    std::string defaultValue;
  };

  [[nodiscard]] FlagParse stop(FlagParse::End end, std::string line) const;

  std::string name_;
  std::map<std::string, Option, std::less<>> options_;
};

}  // namespace zanto
