#include "options.h"

#include <charconv>

namespace zanto::devserver {
namespace {

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return number;
}

}  // namespace

Result<Options> Options::parse(const std::vector<std::string>& arguments, const KnownOptions& known) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument.substr(0, 2) != "--" || argument.size() == 2) {
      return Error{"unexpected argument: " + std::string(argument)};
    }
    std::string_view name = argument.substr(2);
    std::optional<std::string> inlineValue;
    if (auto equals = name.find('='); equals != std::string_view::npos) {
      inlineValue = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    if (known.switches.contains(name)) {
      if (inlineValue) return Error{"option --" + std::string(name) + " takes no value"};
      options.switches_.emplace(name);
    } else if (known.valued.contains(name)) {
      if (!inlineValue) {
        if (i + 1 == arguments.size()) return Error{"option --" + std::string(name) + " needs a value"};
        inlineValue = arguments[++i];
      }
      options.values_[std::string(name)].push_back(std::move(*inlineValue));
    } else {
      return Error{"unknown option: --" + std::string(name)};
    }
  }
  return options;
}

bool Options::has(std::string_view name) const {
  return switches_.contains(name) || values_.find(name) != values_.end();
}

std::optional<std::string> Options::value(std::string_view name) const {
  auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  return found->second.back();
}

std::vector<std::string> Options::values(std::string_view name) const {
  auto found = values_.find(name);
  return found == values_.end() ? std::vector<std::string>{} : found->second;
}

Result<std::int64_t> Options::integer(std::string_view name, std::int64_t fallback, std::int64_t low,
                                      std::int64_t high) const {
  std::optional<std::string> text = value(name);
  if (!text) return fallback;
  std::optional<std::int64_t> number = parseInteger(*text);
  if (!number || *number < low || *number > high) {
    return Error{"option --" + std::string(name) + ": not an integer from " + std::to_string(low) + " to " +
                 std::to_string(high) + ": " + *text};
  }
  return *number;
}

Result<HostPort> parseHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return Error{"expected HOST:PORT: " + std::string(text)};
  std::optional<std::int64_t> port = parseInteger(text.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return Error{"bad port in " + std::string(text)};
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), static_cast<int>(*port)};
}

}  // namespace zanto::devserver
