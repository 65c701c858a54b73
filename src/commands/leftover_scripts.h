// The script files an agent leaves in the temporary directory when it is
// stopped while a script runs: the runner removes its file once the shell has
// returned, and a stopped agent never gets that far. `run` removes them at
// start, and only them: a regular file (a symbolic link is neither followed
// nor removed) with one link, named as the runner names its files, with one
// of the two modes the runner gives them (0600 while it is written, 0700 once
// written), owned by root or by the agent's own user, and open in no process.
//
// Why a look at the descriptor links under /proc is enough: a script file in
// use is open somewhere. The agent holds each of its files open from creation
// until it removes it (temporary_file.h), and a shell reads its script through
// a descriptor that it keeps until it ends; so the file of a running agent, or
// of a script that outlived its agent, is some process's descriptor. When the
// descriptors of a process cannot be read, any file may be its: nothing is
// removed. What remains open: a process that opens the file by name after the
// look and before the removal (no program of the agent does), and a thread
// that has unshared its descriptor table, whose descriptors /proc lists under
// the thread alone. Either one keeps reading the file: only its name goes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "commands/temporary_file.h"

namespace zanto {

// Removes the leftovers in `directory` and gives their paths (`directory`
// joined with the name). A directory that cannot be read or a file that
// cannot be removed is passed over: the next start tries again.
std::vector<std::string> removeLeftoverScripts(
    const std::filesystem::path& directory = temporaryFileDirectory());

}  // namespace zanto
