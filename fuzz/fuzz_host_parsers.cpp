// Feeds arbitrary text to the parsers of the host's files and listings. The
// first byte picks the parser; the rest is its input. The software listing
// (dpkg-query and rpm print the same shape) and the systemctl listing are
// also checked entry by entry against their lines, cut at a line feed into
// two listings whose entries together are the whole one's, and written as
// JSON that reads back the same.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cli/inventory_command.h"
#include "host/disks.h"
#include "host/inventory.h"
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

void check(bool condition) {
  if (!condition) std::abort();
}

// The entries as the server reads them back.
struct SoftwareRecord {
  std::string name, version;
  static constexpr auto jsonFields() {
    return std::tuple{zanto::json::field("name", &SoftwareRecord::name),
                      zanto::json::field("version", &SoftwareRecord::version)};
  }
  [[nodiscard]] std::vector<const std::string*> texts() const { return {&name, &version}; }
};

struct ServiceRecord {
  std::string display, name, start, status;
  static constexpr auto jsonFields() {
    return std::tuple{zanto::json::field("display", &ServiceRecord::display),
                      zanto::json::field("name", &ServiceRecord::name),
                      zanto::json::field("start", &ServiceRecord::start),
                      zanto::json::field("status", &ServiceRecord::status)};
  }
  [[nodiscard]] std::vector<const std::string*> texts() const { return {&display, &name, &start, &status}; }
};

std::vector<const std::string*> textsOf(const zanto::SoftwareEntry& e) { return {&e.name, &e.version}; }
std::vector<const std::string*> textsOf(const zanto::ServiceEntry& e) {
  return {&e.display, &e.name, &e.start, &e.status};
}

// No entry is no list (null); entries come back from their JSON with every
// valid UTF-8 text unchanged and every other one made valid.
template <typename Record, typename List>
void readsBack(const List& list) {
  if (list) check(!list->empty());
  const auto text = zanto::json::encode(list);
  check(text.ok() && zanto::isValidUtf8(text.value()));
  if (!list) {
    check(text.value() == "null");
    return;
  }
  std::vector<Record> back;
  check(zanto::json::decode(text.value(), back).ok() && back.size() == list->size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    const auto sent = textsOf((*list)[i]);
    const auto read = back[i].texts();
    for (std::size_t j = 0; j < sent.size(); ++j) {
      check(zanto::isValidUtf8(*read[j]));
      if (zanto::isValidUtf8(*sent[j])) check(*sent[j] == *read[j]);
    }
  }
}

// The entries of a listing cut at its middle line feed are those of the two parts.
template <typename Parse>
void readsLineByLine(std::string_view text, Parse parse) {
  const auto cut = text.find('\n', text.size() / 2);
  if (cut == std::string_view::npos) return;
  const auto whole = parse(text);
  const auto head = parse(text.substr(0, cut));
  const auto tail = parse(text.substr(cut + 1));
  std::remove_cvref_t<decltype(*whole)> together;
  if (head) together = *head;
  if (tail) together.insert(together.end(), tail->begin(), tail->end());
  check(whole ? *whole == together : together.empty());
}

void checkSoftware(std::string_view text) {
  const auto list = zanto::parseSoftware(text);
  readsBack<SoftwareRecord>(list);
  readsLineByLine(text, [](std::string_view part) { return zanto::parseSoftware(part); });
  std::size_t at = 0;
  for (const auto line : zanto::splitLines(text)) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    check(list && at < list->size());
    const auto& entry = (*list)[at++];
    check(entry.name == line.substr(0, tab) && entry.version == line.substr(tab + 1));
  }
  check(at == (list ? list->size() : 0));
}

void checkServices(std::string_view text) {
  const auto list = zanto::parseServices(text);
  readsBack<ServiceRecord>(list);
  readsLineByLine(text, [](std::string_view part) { return zanto::parseServices(part); });
  std::size_t at = 0;
  for (const auto line : zanto::splitLines(text)) {
    const auto columns = zanto::fields(line);
    if (columns.size() < 4) continue;
    check(list && at < list->size());
    const auto& entry = (*list)[at++];
    std::string_view unit = columns[0];
    if (unit.ends_with(".service")) unit.remove_suffix(8);
    check(entry.name == unit && entry.start == columns[1]);
    check(entry.status == (columns[3] == "running" ? "In esecuzione" : "Fermo"));
    // The description with its blanks collapsed: the line's later fields, one blank apart.
    check(zanto::join(zanto::fields(entry.display), " ") == entry.display);
    check(zanto::fields(entry.display) == std::vector<std::string_view>(columns.begin() + 4, columns.end()));
  }
  check(at == (list ? list->size() : 0));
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
    case 5:
      checkSoftware(text);
      break;
    case 6:
      checkServices(text);
      break;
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
