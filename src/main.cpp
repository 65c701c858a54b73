// Start-up: the logger, the command table and the hand-over to one command.
#include <cstdio>

int main() {
  std::puts("Zanto Agent 0.1.0");
  return 1;
}
