#include "base/result.h"

#include <system_error>

namespace zanto {

Error systemError(std::string_view operation, std::string_view path, int errorNumber) {
  std::string text;
  text.append(operation).append(" ").append(path).append(": ").append(
      std::generic_category().message(errorNumber));
  return Error{std::move(text)};
}

}  // namespace zanto
