// The one door through which the host collectors see the machine: files read
// under a root directory, statfs, the network interfaces, the host name, the
// usable CPUs, path existence and the pause between two CPU samples.
// SystemHost is the real machine ("/" in production); tests derive from it to
// point it at a fixture tree and to replace what a tree cannot hold with
// tables. The host's tools are not behind this door: the collectors run them
// through the process runner, and tests put stand-ins first on PATH.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanto {

// The counts of one statfs answer, widened to 64 bits on every platform.
struct FsStats {
  std::uint64_t blocks = 0;           // f_blocks
  std::uint64_t freeBlocks = 0;       // f_bfree
  std::uint64_t availableBlocks = 0;  // f_bavail: free for unprivileged users
  std::uint64_t blockSize = 0;        // f_bsize
};

// One network interface and its addresses, both in the order the system
// lists them. An address is 4 bytes (IPv4) or 16 bytes (IPv6).
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::uint8_t> hardwareAddress;
  std::vector<std::vector<std::uint8_t>> addresses;
};

// The longest first line, its line feed included, that firstLine accepts.
inline constexpr std::size_t firstLineLimit = std::size_t{64} * 1024;

class HostAccess {
 public:
  virtual ~HostAccess() = default;

  // What the file holds, or what was read of it before a read error; the
  // empty text when it cannot be opened. `path` is absolute on the host.
  [[nodiscard]] virtual std::string fileContent(std::string_view path) const = 0;
  // The file's first line without its line feed and a trailing carriage
  // return, read without loading the rest; none when the file cannot be
  // opened or read, is empty, or its first line does not fit in `limit`
  // bytes with its line feed.
  [[nodiscard]] virtual std::optional<std::string> firstLine(std::string_view path,
                                                             std::size_t limit) const = 0;
  // statfs of a mount point; none when the query fails.
  [[nodiscard]] virtual std::optional<FsStats> fileSystemStats(std::string_view mountPoint) const = 0;
  // Whether the path exists, symbolic links followed.
  [[nodiscard]] virtual bool exists(std::string_view path) const = 0;
  // The network interfaces; empty when they cannot be listed.
  [[nodiscard]] virtual std::vector<NetInterface> interfaces() const = 0;
  // The kernel's node name; empty on error.
  [[nodiscard]] virtual std::string hostName() const = 0;
  // The logical CPUs this process may run on.
  [[nodiscard]] virtual std::int32_t cpuCount() const = 0;
  // The pause between the two CPU samples of a metrics collection.
  virtual void sleep(std::chrono::milliseconds duration) const = 0;
};

// The machine itself, its files read under `root`.
class SystemHost : public HostAccess {
 public:
  explicit SystemHost(std::filesystem::path root = "/");

  [[nodiscard]] std::string fileContent(std::string_view path) const override;
  [[nodiscard]] std::optional<std::string> firstLine(std::string_view path, std::size_t limit) const override;
  [[nodiscard]] std::optional<FsStats> fileSystemStats(std::string_view mountPoint) const override;
  [[nodiscard]] bool exists(std::string_view path) const override;
  [[nodiscard]] std::vector<NetInterface> interfaces() const override;
  [[nodiscard]] std::string hostName() const override;
  [[nodiscard]] std::int32_t cpuCount() const override;
  void sleep(std::chrono::milliseconds duration) const override;

 private:
  [[nodiscard]] std::string underRoot(std::string_view path) const;

  std::filesystem::path root_;
};

// The production host: SystemHost at "/", shared and never written.
const HostAccess& systemHost();

// The logical CPUs in this process's affinity mask when it started.
std::int32_t startupCpuCount();

// The whole file with the white space at both ends removed.
std::string readFile(const HostAccess& host, std::string_view path);

}  // namespace zanto
