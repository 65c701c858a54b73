// Starting one program: a replacement for posix_spawn that also gives the
// program the descriptor limit the agent was started with (see
// descriptor_limit.h), which posix_spawn has no setting for.
//
// The child is made with clone(CLONE_VM | CLONE_VFORK), as posix_spawn does:
// no page tables are copied, so starting costs the same however large the
// agent is, and the calling thread waits until the program has replaced the
// child (or failed to). Safe to call from many threads at once.
#pragma once

#include <sys/types.h>

namespace zanto {

struct SpawnRequest {
  const char* file;   // a path: no lookup is done here
  char* const* argv;  // null-terminated
  char* const* envp;  // null-terminated
  // Standard input comes from `input`, standard output and error both go to
  // `output`; neither may be 0, 1 or 2. Every other descriptor is closed.
  int input;
  int output;
};

struct Spawned {
  pid_t pid = -1;
  int error = 0;  // why the program could not be started, as an errno value; 0 when it was
};

// Starts the program with no signal blocked and every signal at its default
// action, whatever the calling thread had, and with childDescriptorLimit().
// A program that could not be executed leaves no child behind.
Spawned spawnProgram(const SpawnRequest& request);

}  // namespace zanto
