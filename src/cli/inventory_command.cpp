#include "cli/inventory_command.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/json_writer.h"
#include "base/log.h"
#include "host/inventory.h"

namespace zanto {
namespace {

// Whether all of `text` reached `out`.
bool put(std::FILE* out, std::string_view text) {
  // As the console does: what the log holds comes first (cli/console.h).
  (void)flushLog(std::chrono::seconds(2));
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fflush(out) == 0 && written;
}

}  // namespace

std::string shortestNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest digits in scientific form tell the decimal exponent.
  char scientific[32];
  auto* const end =
      std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  const std::string_view text(scientific, static_cast<std::size_t>(end - scientific));
  const auto mark = text.find('e');
  int exponent = 0;
  const auto exponentText = text.substr(mark + (text[mark + 1] == '+' ? 2 : 1));
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  // The console shows numbers as %g does with the shortest digits: fixed
  // for decimal exponents from -4 up to 5, with an exponent otherwise.
  if (exponent >= -4 && exponent < 6) {
    char fixed[64];
    auto* const stop = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed).ptr;
    return {fixed, stop};
  }
  // Mantissa, then the exponent with its sign and at least two digits.
  std::string result(text.substr(0, mark));
  result += exponent < 0 ? "e-" : "e+";
  const auto digits = std::to_string(std::abs(exponent));
  if (digits.size() < 2) result += '0';
  result += digits;
  return result;
}

std::string metricsLine(const Metrics& metrics) {
  return "metriche: map[cpu:" + shortestNumber(metrics.cpu) + " disk:" + shortestNumber(metrics.disk) +
         " ram:" + shortestNumber(metrics.ram) + "]\n";
}

int runInventoryCommand(const HostAccess& host, std::FILE* out) {
  // The inventory is on screen before the metrics' one-second sample.
  const auto document = json::encode(collectInventory(host), json::Layout::indented);
  // A failed write has no one to tell but the exit status, and the metrics'
  // sample would be taken for no one.
  if (!put(out, document ? document.value() + "\n" : document.error().message + "\n")) return 1;
  return put(out, metricsLine(collectMetrics(host))) ? 0 : 1;
}

int runInventoryCommand() { return runInventoryCommand(systemHost(), stdout); }

}  // namespace zanto
