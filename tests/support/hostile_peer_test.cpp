// The hostile peer's own parts that a wrong result would hide: the gzip bomb
// must inflate to exactly what it claims, or a test against it proves nothing.
#include "support/hostile_peer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace zanto::testing {
namespace {

// The whole inflation of a gzip text, checksum and length checked by zlib.
std::string inflated(const std::string& compressed) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 16 + 15), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[65536];
  int code = Z_OK;
  while (code == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    code = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(code, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u);
  inflateEnd(&stream);
  return out;
}

TEST(GzipBomb, InflatesToThePrefixAndTheGivenSize) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1000}, std::size_t{3} << 20, (std::size_t{3} << 20) + 7}) {
    const std::string bomb = gzipBomb("{\"pad\":\"", size);
    EXPECT_EQ(inflated(bomb), "{\"pad\":\"" + std::string(size, 'a')) << size;
  }
  // A gigabyte costs about a megabyte.
  EXPECT_LT(gzipBomb("", std::size_t{1} << 30).size(), std::size_t{2} << 20);
}

}  // namespace
}  // namespace zanto::testing
