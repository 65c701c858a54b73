// Small text helpers shared by every layer. White space is meant in the
// Unicode sense throughout: the ASCII blanks \t \n \v \f \r and space, plus
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000 when they are encoded as valid UTF-8. Other bytes, invalid UTF-8
// included, are never white space.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zanto {

// The text without the white space at both ends.
std::string_view trimSpace(std::string_view text);

// The pieces left when a line is split around runs of white space; no empty
// pieces, so a line of only white space has none.
std::vector<std::string_view> fields(std::string_view line);

// The lines of a text one at a time, split as splitLines splits them, with no
// list of them all: a listing of millions of lines costs no memory of its own
// to walk, and a walk that stops early reads no further.
class Lines {
 public:
  class Iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    explicit Iterator(std::string_view text) : text_(text), end_(lineEnd(0)) {}

    std::string_view operator*() const { return text_.substr(start_, end_ - start_); }
    Iterator& operator++() {
      if (end_ == text_.size()) {
        start_ = std::string_view::npos;
      } else {
        start_ = end_ + 1;
        end_ = lineEnd(start_);
      }
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t /*end*/) const { return start_ == std::string_view::npos; }

   private:
    [[nodiscard]] std::size_t lineEnd(std::size_t from) const {
      const auto at = text_.find('\n', from);
      return at == std::string_view::npos ? text_.size() : at;
    }

    std::string_view text_;
    std::size_t start_ = 0;  // npos once past the last line
    std::size_t end_ = 0;
  };

  explicit Lines(std::string_view text) : text_(text) {}
  [[nodiscard]] Iterator begin() const { return Iterator(text_); }
  [[nodiscard]] static std::default_sentinel_t end() { return {}; }

 private:
  std::string_view text_;
};

inline Lines eachLine(std::string_view text) { return Lines(text); }

// The text split at each line feed: "a\nb\n" gives "a", "b" and "", and the
// empty text gives one empty line. Carriage returns are kept.
std::vector<std::string_view> splitLines(std::string_view text);

// Lower-case hexadecimal digits, for every escape the agent writes.
inline constexpr std::string_view hexDigits = "0123456789abcdef";

// The text with the ASCII letters A to Z in lower case and every other byte as
// it was: for names compared without regard to case (hosts, schemes). No
// locale is asked, so a name compares the same on every machine.
std::string asciiLower(std::string_view text);

// Whether the texts are the same but for the case of ASCII letters (header
// names, a record's keys).
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The views of `pieces` joined with `separator` between them.
std::string join(const std::vector<std::string_view>& pieces, std::string_view separator);

}  // namespace zanto
