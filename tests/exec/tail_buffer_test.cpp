#include "exec/tail_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zanto {
namespace {

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

struct ChunkCase {
  std::size_t capacity;
  std::size_t total;
  std::vector<std::size_t> chunks;  // sizes, repeated until `total` bytes went in
};

// However the stream is cut into pieces, what is kept is its tail.
TEST(TailBuffer, KeepsTheLastBytesWhateverTheChunks) {
  const std::vector<ChunkCase> cases = {
      {5, 0, {1}},
      {5, 3, {1}},
      {5, 5, {5}},
      {5, 6, {1}},
      {5, 6, {6}},
      {5, 23, {3}},
      {5, 23, {4, 1}},
      {5, 23, {2, 7, 5}},
      {5, 100, {5}},
      {5, 101, {9, 4}},
      {60000, 60000, {60000}},
      {60000, 60001, {60001}},
      {60000, 60001, {1}},
      {60000, 70000, {65536}},
      {60000, 200000, {4096, 65536, 17}},
  };
  for (const auto& c : cases) {
    const std::string stream = pattern(c.total);
    TailBuffer buffer(c.capacity);
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
      const std::size_t size = std::min(c.chunks[i % c.chunks.size()], stream.size() - at);
      buffer.append(std::string_view(stream).substr(at, size));
      at += size;
    }
    const auto kept = std::min(c.capacity, c.total);
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " total " << c.total);
    EXPECT_EQ(buffer.total(), c.total);
    EXPECT_EQ(buffer.truncated(), c.total > c.capacity);
    EXPECT_EQ(buffer.take(), stream.substr(stream.size() - kept));
  }
}

TEST(TailBuffer, TakeLeavesItEmpty) {
  TailBuffer buffer(4);
  buffer.append("abcdef");
  EXPECT_EQ(buffer.take(), "cdef");
  buffer.append("xy");
  EXPECT_FALSE(buffer.truncated());
  EXPECT_EQ(buffer.take(), "xy");
}

}  // namespace
}  // namespace zanto
