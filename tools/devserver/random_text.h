// Identifiers and secrets for enrolled agents, drawn from the kernel's
// random source, and the constant-time comparison used to check them.
#pragma once

#include <string>
#include <string_view>

namespace zanto::devserver {

// `bytes` random bytes written as lower-case hex (twice as many characters).
std::string randomHex(std::size_t bytes);

// A random version-4 UUID in its usual 8-4-4-4-12 form.
std::string randomUuid();

// Whether `given` equals `expected`; the time taken depends only on the
// length of `expected`, never on where the texts differ.
bool constantTimeEqual(std::string_view expected, std::string_view given);

}  // namespace zanto::devserver
