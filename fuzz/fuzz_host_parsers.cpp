// Feeds arbitrary text to the parsers of the host's files and listings. The
// first byte picks the parser; the rest is its input.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "host/disks.h"
#include "host/inventory.h"
#include "cli/inventory_command.h"
#include "host/metrics.h"
#include "host/os_release.h"
#include "host/services.h"
#include "host/software.h"

namespace {

// A statfs answer made from the mount point's bytes, so that every branch of
// the size arithmetic is reached.
std::optional<zanto::FsStats> statsFrom(std::string_view mountPoint) {
  if (mountPoint.size() % 5 == 0) return std::nullopt;
  std::uint64_t seed = 1469598103934665603ull;
  for (const auto c : mountPoint) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return zanto::FsStats{.blocks = seed % 7 == 0 ? 0 : seed >> 20,
                        .freeBlocks = seed >> 24,
                        .availableBlocks = seed >> 26,
                        .blockSize = (seed & 0xF) << 9};
}

template <typename T>
void encodes(const T& value) {
  if (!zanto::json::encode(value, zanto::json::Layout::indented)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      (void)zanto::cpuPercent(zanto::parseCpuLine(text), zanto::parseCpuLine(text.substr(text.size() / 2)));
      break;
    case 1:
      (void)zanto::ramPercent(zanto::parseMemInfo(text));
      break;
    case 2: {
      const auto list = zanto::parseDisks(text, statsFrom);
      if (list && list->empty()) std::abort();  // no entry is no list
      encodes(list);
      break;
    }
    case 3:
      (void)zanto::parseOsRelease(text);
      break;
    case 4:
      (void)zanto::parseCpuModel(text);
      (void)zanto::parseUptime(text);
      (void)zanto::firstField(text);
      break;
    case 5: {
      const auto list = zanto::parseSoftware(text);
      if (list && list->empty()) std::abort();
      encodes(list);
      break;
    }
    case 6: {
      const auto list = zanto::parseServices(text);
      if (list && list->empty()) std::abort();
      encodes(list);
      break;
    }
    case 7:
      (void)zanto::decodeMountPoint(text);
      break;
    case 8: {
      // The shortest text of any double reads back as the same double.
      if (text.size() < sizeof(double)) break;
      double value = 0;
      std::memcpy(&value, text.data(), sizeof value);
      const auto printed = zanto::shortestNumber(value);
      if (value != value || value - value != 0) break;  // NaN and the infinities have names
      double back = 0;
      const auto [end, error] = std::from_chars(printed.data(), printed.data() + printed.size(), back);
      if (error != std::errc{} || end != printed.data() + printed.size() || back != value) std::abort();
      break;
    }
  }
  return 0;
}
