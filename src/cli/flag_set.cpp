#include "cli/flag_set.h"

#include <optional>
#include <utility>

namespace zanto {

const std::string& FlagParse::value(std::string_view name) const {
  static const std::string none;
  const auto found = values.find(name);
  return found == values.end() ? none : found->second;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet& FlagSet::addString(std::string name, std::string help, std::string defaultValue) {
  options_.insert_or_assign(std::move(name), Option{std::move(help), std::move(defaultValue)});
  return *this;
}

std::string FlagSet::help() const {
  std::string text = "Usage of " + name_ + ":\n";
  for (const auto& [name, option] : options_) {
    text += "  -" + name + " string\n    \t";
    // A help text of several lines keeps its indentation on each.
    for (const char c : option.help) {
      text += c;
      if (c == '\n') text += "    \t";
    }
    text += '\n';
  }
  return text;
}

FlagParse FlagSet::stop(FlagParse::End end, std::string line) const {
  FlagParse result;
  result.end = end;
  result.message = line.empty() ? help() : std::move(line) + "\n" + help();
  return result;
}

FlagParse FlagSet::parse(std::span<const std::string> arguments) const {
  FlagParse result;
  for (const auto& [name, option] : options_) result.values.emplace(name, option.defaultValue);

  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string& argument = arguments[next];
    // Not an option, or "-" alone: the options end here and the rest is left.
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t dashes = 1;
    if (argument[1] == '-') {
      dashes = 2;
      if (argument.size() == 2) {  // "--" ends the options and is consumed.
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(argument).substr(dashes);  // never empty here
    if (name[0] == '-' || name[0] == '=') return stop(FlagParse::End::error, "bad flag syntax: " + argument);
    ++next;

    std::optional<std::string_view> value;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const auto option = options_.find(name);
    if (option == options_.end()) {
      if (name == "h" || name == "help") return stop(FlagParse::End::help, {});
      return stop(FlagParse::End::error, "flag provided but not defined: -" + std::string(name));
    }
    // The next argument is the value, whatever it looks like.
    if (!value && next < arguments.size()) value = arguments[next++];
    if (!value) return stop(FlagParse::End::error, "flag needs an argument: -" + std::string(name));
    result.values.find(name)->second = *value;
  }
  result.remaining.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
  return result;
}

}  // namespace zanto
