// Any text as the listing of `apt list --upgradable` and of
// `dnf -q check-update`. Beyond not crashing, each entry is the one its line
// gives (apt: every line with a "/" but no header; dnf: every line of three
// fields whose first holds a "." and whose last is no installed package's
// "@repository"), lines are read one by one so a listing cut
// at a line feed gives the entries of its two parts, and the entries go into
// a result record as valid UTF-8 that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "commands/command_result.h"
#include "commands/patch_listing.h"

namespace {

using zanto::Patch;

void check(bool condition) {
  if (!condition) std::abort();
}

// The result record's entry as the server reads it.
struct PatchRecord {
  std::string ref, title, severity, category;
  static constexpr auto jsonFields() {
    return std::tuple{zanto::json::field("ref", &PatchRecord::ref),
                      zanto::json::field("title", &PatchRecord::title),
                      zanto::json::field("severity", &PatchRecord::severity),
                      zanto::json::field("category", &PatchRecord::category)};
  }
};

struct ResultRecord {
  std::int32_t exitCode = -1;
  std::int32_t id = -1;
  std::string output;
  std::vector<PatchRecord> patches;
  static constexpr auto jsonFields() {
    return std::tuple{zanto::json::field("exit_code", &ResultRecord::exitCode),
                      zanto::json::field("id", &ResultRecord::id),
                      zanto::json::field("output", &ResultRecord::output),
                      zanto::json::field("patches", &ResultRecord::patches)};
  }
};

bool noSpace(std::string_view text) {
  const auto parts = zanto::fields(text);
  return parts.size() == 1 && parts[0] == text;
}

std::vector<Patch> joined(std::vector<Patch> a, const std::vector<Patch>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void checkApt(std::string_view listing, const std::vector<Patch>& patches) {
  std::size_t at = 0;
  for (const auto line : zanto::splitLines(listing)) {
    if (line.find('/') == std::string_view::npos || line.starts_with("Listing") ||
        line.starts_with("Elenco") || line.starts_with("E:") || line.starts_with("W:") ||
        line.starts_with("N:")) {
      continue;
    }
    check(at < patches.size());
    const Patch& patch = patches[at++];
    const auto parts = zanto::fields(line);
    check(!parts.empty());
    const std::string_view first = parts[0];
    check(patch.ref == first.substr(0, first.find('/')));
    check(patch.title == patch.ref + " " + std::string(parts.size() > 1 ? parts[1] : std::string_view{}));
    check(patch.severity == (first.find("-security") != std::string_view::npos ? "Importante" : "Normale"));
    check(patch.category == "Pacchetto");
    check(patch.ref.find('/') == std::string::npos);
  }
  check(at == patches.size());
}

void checkDnf(std::string_view listing, const std::vector<Patch>& patches) {
  std::size_t at = 0;
  for (const auto line : zanto::splitLines(listing)) {
    const auto parts = zanto::fields(line);
    if (parts.size() != 3 || parts[0].find('.') == std::string_view::npos || parts[2].starts_with('@'))
      continue;
    check(at < patches.size());
    const Patch& patch = patches[at++];
    check(patch.ref == parts[0] && noSpace(patch.ref));
    check(patch.title == patch.ref + " " + std::string(parts[1]));
    check(patch.severity == "Normale" && patch.category == "Pacchetto");
  }
  check(at == patches.size());
}

void checkRecord(const std::vector<Patch>& patches) {
  const zanto::CommandResult result{
      .id = 12, .output = zanto::scanSummary(patches.size()), .exitCode = 0, .patches = patches};
  const auto text = zanto::json::encode(result);
  check(text.ok() && zanto::isValidUtf8(text.value()));
  check(text.value().find(patches.empty() ? "\"patches\":[]" : "\"patches\":[{\"ref\":") !=
        std::string::npos);
  ResultRecord back;
  check(zanto::json::decode(text.value(), back).ok());
  check(back.exitCode == 0 && back.id == 12);
  check(back.output == std::to_string(patches.size()) + " aggiornamenti disponibili");
  check(back.patches.size() == patches.size());
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const Patch& p = patches[i];
    const PatchRecord& r = back.patches[i];
    const std::vector<std::pair<const std::string*, const std::string*>> pairs = {
        {&p.ref, &r.ref}, {&p.title, &r.title}, {&p.severity, &r.severity}, {&p.category, &r.category}};
    for (const auto& [sent, read] : pairs) {
      check(zanto::isValidUtf8(*read));
      if (zanto::isValidUtf8(*sent)) check(*sent == *read);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  const auto apt = zanto::parseAptUpgradable(listing);
  const auto dnf = zanto::parseDnfCheckUpdate(listing);
  checkApt(listing, apt);
  checkDnf(listing, dnf);
  checkRecord(apt);
  checkRecord(dnf);
  // A failed scan's summary stays one short line, whatever the listing said.
  for (const auto listsUpdate : {zanto::aptListsUpdate, zanto::dnfListsUpdate}) {
    const auto summary = zanto::failedScanSummary("apt list", "stato 100", apt.size(),
                                                  zanto::failureWords(listing, listsUpdate));
    check(summary.find('\n') == std::string::npos && summary.find('\r') == std::string::npos);
    check(summary.size() <= 120 + 200 + 3);
  }

  // Cut at the middle line feed: the two parts together give the same entries.
  const auto cut = listing.find('\n', listing.size() / 2);
  if (cut != std::string_view::npos) {
    const auto head = listing.substr(0, cut);
    const auto tail = listing.substr(cut + 1);
    check(apt == joined(zanto::parseAptUpgradable(head), zanto::parseAptUpgradable(tail)));
    check(dnf == joined(zanto::parseDnfCheckUpdate(head), zanto::parseDnfCheckUpdate(tail)));
  }
  return 0;
}
