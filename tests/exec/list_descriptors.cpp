// Prints the numbers of the descriptors that this process was started with,
// in increasing order, separated by blanks.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main() {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return 2;
  std::vector<long> open;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const long fd = std::strtol(entry->d_name, nullptr, 10);
    if (fd != dirfd(listing)) open.push_back(fd);
  }
  closedir(listing);
  std::sort(open.begin(), open.end());
  for (std::size_t i = 0; i < open.size(); ++i) std::printf(i == 0 ? "%ld" : " %ld", open[i]);
  return 0;
}
