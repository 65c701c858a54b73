#include "base/result.h"

#include <cerrno>
#include <system_error>

namespace zanto {

ErrorKind errnoKind(int errorNumber) {
  switch (errorNumber) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::notFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::permission;
    case ETIMEDOUT:
      return ErrorKind::timeout;
    case ECONNREFUSED:
      return ErrorKind::connectionRefused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return ErrorKind::unreachable;
    case EFBIG:
    case E2BIG:
    case ENAMETOOLONG:
      return ErrorKind::tooLarge;
    case EINVAL:
      return ErrorKind::invalidInput;
    default:
      return ErrorKind::io;
  }
}

std::string systemText(int errorNumber) { return std::generic_category().message(errorNumber); }

Error systemError(std::string_view call, int errorNumber) {
  std::string text(call);
  text.append(": ").append(systemText(errorNumber));
  return Error{std::move(text), errnoKind(errorNumber), errorNumber};
}

Error systemError(std::string_view call, std::string_view path, int errorNumber) {
  std::string text(call);
  text.append(" ").append(path);
  return systemError(text, errorNumber);
}

}  // namespace zanto
