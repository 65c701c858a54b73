// Errors are values: a function that can fail returns its result or an
// Error, and callers pass the Error on unchanged. A short label is put in
// front of the text only where it is shown to a person.
//
// An Error says what went wrong in three ways: its kind, for the callers and
// tests that must tell failures apart; the errno, where a system call
// failed; and the message, for people. Code decides on the kind, never on
// the message, whose words may be a library's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zanto {

enum class ErrorKind : std::uint8_t {
  other,              // none of the kinds below
  notFound,           // a file, directory or program that is not there
  permission,         // refused by permission bits, capabilities or policy
  timeout,            // a time limit ran out
  connectionRefused,  // the peer (or the proxy) refused the connection
  unreachable,        // no route to the peer, or no connection made for another reason
  nameNotResolved,    // a host name that does not resolve
  tls,                // a TLS handshake or a certificate that was not accepted
  protocol,           // a peer that broke its protocol (a malformed or missing reply)
  tooLarge,           // more than a bound allows
  invalidInput,       // a value refused before anything was done with it
  io,                 // a read, write or other system call that failed otherwise
};

// Built as Error{text} where only the text matters; the kind is then `other`.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
  int errorNumber = 0;  // the errno of the failed call; 0 when none
};

// The kind that an errno value stands for.
ErrorKind errnoKind(int errorNumber);

// The system's own description of an errno value, as "No such file or directory".
std::string systemText(int errorNumber);

// The one way a failed system call becomes an Error: "CALL: system text",
// or "CALL PATH: system text" for a call on a path, with the errno and its kind.
Error systemError(std::string_view call, int errorNumber);
Error systemError(std::string_view call, std::string_view path, int errorNumber);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] T& value() & { return std::get<0>(state_); }
  [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
  [[nodiscard]] const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// "Error or none".
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace zanto
