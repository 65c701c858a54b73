// The host collectors' own cost beside what they wait for: the CPU time of a
// metrics collection without its one-second pause, and of an inventory beside
// the same host tools run alone.
//   host_bench [metrics-rounds] [inventory-rounds]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "exec/process_runner.h"
#include "exec/systemctl.h"
#include "host/host_access.h"
#include "host/inventory.h"
#include "host/metrics.h"

namespace {

// The real machine without the pause between the two CPU samples.
class NoPauseHost : public zanto::SystemHost {
 public:
  void sleep(std::chrono::milliseconds /*duration*/) const override {}
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct Clocks {
  double wall = 0;      // seconds
  double self = 0;      // CPU seconds of this process
  double children = 0;  // CPU seconds of the programs it waited for
};

Clocks now() {
  Clocks clocks;
  timespec wall{};
  ::clock_gettime(CLOCK_MONOTONIC, &wall);
  clocks.wall = static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  clocks.self = seconds(self.ru_utime) + seconds(self.ru_stime);
  clocks.children = seconds(children.ru_utime) + seconds(children.ru_stime);
  return clocks;
}

Clocks since(const Clocks& start) {
  const auto end = now();
  return {end.wall - start.wall, end.self - start.self, end.children - start.children};
}

template <typename Work>
Clocks timed(int rounds, Work&& work) {
  const auto start = now();
  for (int i = 0; i < rounds; ++i) work();
  auto total = since(start);
  total.wall /= rounds;
  total.self /= rounds;
  total.children /= rounds;
  return total;
}

// The tools an inventory runs on this machine, in its order.
void runToolsAlone(const zanto::HostAccess& host) {
  (void)zanto::output("who", {});
  if (!host.exists("/sys/class/power_supply/BAT0")) (void)zanto::systemctl::getDefault();
  if (zanto::onPath("dpkg-query")) {
    (void)zanto::output("dpkg-query", {"-W", "-f=${Package}\t${Version}\n"});
  } else if (zanto::onPath("rpm")) {
    (void)zanto::output("rpm", {"-qa", "--qf", "%{NAME}\t%{VERSION}-%{RELEASE}\n"});
  }
  if (zanto::onPath("systemctl")) (void)zanto::systemctl::listServices();
}

}  // namespace

int main(int argc, char** argv) {
  const int metricsRounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int inventoryRounds = argc > 2 ? std::atoi(argv[2]) : 10;

  const NoPauseHost noPause;
  (void)zanto::collectMetrics(noPause);  // warm the page cache
  const auto metrics = timed(metricsRounds, [&] { (void)zanto::collectMetrics(noPause); });
  std::printf("collectMetrics without its pause: %.1f us CPU, %.1f us wall per call (%d calls)\n",
              metrics.self * 1e6, metrics.wall * 1e6, metricsRounds);
  const auto paused = timed(1, [] { (void)zanto::collectMetrics(); });
  std::printf("collectMetrics with its pause:    %.1f us CPU, %.1f ms wall\n", paused.self * 1e6,
              paused.wall * 1e3);

  const auto& host = zanto::systemHost();
  (void)zanto::collectInventory(host);
  const auto tools = timed(inventoryRounds, [&] { runToolsAlone(host); });
  const auto inventory = timed(inventoryRounds, [&] { (void)zanto::collectInventory(host); });
  std::printf("tools alone:       %.2f ms wall, %.2f ms CPU in this process, %.2f ms CPU in the tools\n",
              tools.wall * 1e3, tools.self * 1e3, tools.children * 1e3);
  std::printf("collectInventory:  %.2f ms wall, %.2f ms CPU in this process, %.2f ms CPU in the tools\n",
              inventory.wall * 1e3, inventory.self * 1e3, inventory.children * 1e3);
  std::printf("inventory on top of the tools: %.2f ms wall (%.1f%%), %.2f ms CPU (%d rounds)\n",
              (inventory.wall - tools.wall) * 1e3, (inventory.wall - tools.wall) / tools.wall * 100,
              (inventory.self - tools.self) * 1e3, inventoryRounds);
  return 0;
}
