#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/escape.h"

namespace zanto::json {
namespace {

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  (void)appendEscaped(out, text, Escaping::json);
  out += '"';
}

// Shortest round-trip digits; exponent form only for very small or very large
// magnitudes, with the exponent written without a leading zero ("1e-7").
void appendDouble(std::string& out, double v) {
  std::array<char, 64> buffer{};
  const double magnitude = std::fabs(v);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v,
                                       exponent ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;  // 64 characters hold every double in either form
  std::string_view digits(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  if (exponent) {
    const std::size_t e = digits.find('e');
    if (e != std::string_view::npos && e + 3 < digits.size() && digits[e + 1] == '-' &&
        digits[e + 2] == '0') {
      out.append(digits.substr(0, e + 2));
      out.append(digits.substr(e + 3));
      return;
    }
  }
  out.append(digits);
}

template <typename Integer>
void appendInteger(std::string& out, Integer v) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
  out.append(buffer.data(), result.ptr);
}

}  // namespace

Writer::Writer(Layout layout) : layout_(layout) {}

void Writer::newLine(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (layout_ == Layout::indented) newLine(levels_.size());
}

void Writer::beginContainer(bool object, char open) {
  beforeValue();
  out_ += open;
  levels_.push_back(Level{object});
}

void Writer::endContainer(char close) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && layout_ == Layout::indented) newLine(levels_.size());
  out_ += close;
}

void Writer::beginObject() { beginContainer(true, '{'); }
void Writer::endObject() { endContainer('}'); }
void Writer::beginArray() { beginContainer(false, '['); }
void Writer::endArray() { endContainer(']'); }

void Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  out_ += layout_ == Layout::indented ? ": " : ":";
  afterKey_ = true;
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::string(std::string_view v) {
  beforeValue();
  appendQuoted(out_, v);
}

void Writer::integer(std::int64_t v) {
  beforeValue();
  appendInteger(out_, v);
}

void Writer::unsignedInteger(std::uint64_t v) {
  beforeValue();
  appendInteger(out_, v);
}

void Writer::number(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    if (error_.empty()) {
      error_ = std::string("json: valore non rappresentabile: ") + (std::isnan(v) ? "NaN"
                                                                    : v > 0       ? "+Inf"
                                                                                  : "-Inf");
    }
    out_ += "null";
    return;
  }
  appendDouble(out_, v);
}

}  // namespace zanto::json
