// The standard reason phrase of an HTTP status code, for replies that carry
// none of their own (every HTTP/2 reply).
#pragma once

#include <string_view>

namespace zanto {

// "Not Found" for 404; the empty text for a code with no registered phrase.
std::string_view reasonPhrase(int status);

}  // namespace zanto
