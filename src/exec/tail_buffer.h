// The last bytes of a stream of any length, in bounded memory: a ring that
// keeps the most recent `capacity` bytes and counts everything that passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zanto {

class TailBuffer {
 public:
  explicit TailBuffer(std::size_t capacity) : capacity_(capacity) {}

  void append(std::string_view bytes);

  // Whether more bytes arrived than are kept.
  [[nodiscard]] bool truncated() const { return total_ > capacity_; }
  [[nodiscard]] std::uint64_t total() const { return total_; }

  // The kept bytes, oldest first; the buffer is left empty.
  std::string take();

 private:
  std::size_t capacity_;
  std::string bytes_;       // grows to capacity_, then wraps
  std::size_t oldest_ = 0;  // where the oldest byte is once bytes_ has wrapped
  std::uint64_t total_ = 0;
};

}  // namespace zanto
