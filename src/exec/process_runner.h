// Running an external program with a time limit. Everything the program
// writes to standard output and standard error arrives on one pipe, in the
// order written, and is folded with the way the run ended into an Outcome:
//
//   0        the program exited with status 0 in time
//   1..255   it exited with that status in time; the text has no suffix
//   -1       a signal ended it in time; no suffix
//   124      the limit passed first; "\nTimeout: comando interrotto" follows
//   1        it could not be run at all; "\n" and the reason follow
//
// A text over 60000 bytes keeps only its last 60000 bytes, behind the marker
// "…(output troncato)…\n": what a command result carries. A listing that the
// agent parses (packages, services, updates) is read whole instead, through
// runListing and listing, up to a bound of its own. No shell is involved:
// each argument reaches the program as it is, and one holding a NUL byte,
// which no program can be given whole, is a start failure. The program runs
// with standard input on /dev/null, the agent's working directory and
// childEnvironment(). Safe to call from many threads at once; each call owns
// its pipe, its deadline and its child.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec/environment.h"     // IWYU pragma: export
#include "exec/program_lookup.h"  // IWYU pragma: export

namespace zanto {

struct Outcome {
  std::string output;
  std::int32_t exitCode = 0;
};

// Runs `program` (looked up on PATH unless it holds "/") with `arguments`.
// The limit covers the lookup, the start, the run and the reading. At the
// limit the program alone gets SIGKILL, not the processes it started. When
// the program has ended but a process it started still holds the pipe, the
// reading goes on for two seconds more at most and then stops; a program
// that ended in time keeps its own status and text even when that wait
// runs past the limit.
Outcome runCmd(std::chrono::milliseconds limit, std::string_view program,
               const std::vector<std::string>& arguments);

// The limit of `output`.
inline constexpr std::chrono::milliseconds outputLimit = std::chrono::minutes(2);

// The text of runCmd with a two-minute limit, without the white space at
// both ends; the exit code is dropped.
std::string output(std::string_view program, const std::vector<std::string>& arguments);
// The same with another limit, for the callers whose tests cannot wait two minutes.
std::string output(std::chrono::milliseconds limit, std::string_view program,
                   const std::vector<std::string>& arguments);

// The most of a listing that runListing and listing read, and what a listing
// may cost in memory: the bound on entries (exec/bounded_list.h) of the
// longest lines a real listing has, a service's of about 120 bytes (50,000
// of them are 6 MB), where a machine's packages take some 30 bytes a line
// (a thousand packages, 25 KB). So no one listing makes a check-in of more
// than a few MiB.
inline constexpr std::size_t listingBound = std::size_t{8} << 20;  // 8 MiB

// A time limit as the log and the results name it: "120 s", or "300 ms"
// for one of no whole seconds.
std::string limitText(std::chrono::milliseconds limit);

// runCmd for a listing that the agent parses: the text is read whole, never
// cut to its tail and never marked, up to `bound` bytes. When the program
// writes more, the reading stops at the bound and the pipe is closed, which
// ends a program that writes on (SIGPIPE); the text is then the lines that
// ended within the bound, without the one cut there, so every entry parsed
// from it is whole. The exit code and the suffixes follow runCmd's rules.
// A listing cut by its bound or by its time limit is not whole, and one log
// line names the program, what cut it and how many lines were kept:
//   elenco di dpkg-query troncato a 8388608 byte: tenute 1048576 righe, le successive mancano
//   elenco di dpkg-query interrotto dopo 120 s: tenute 2 righe
Outcome runListing(std::chrono::milliseconds limit, std::string_view program,
                   const std::vector<std::string>& arguments, std::size_t bound = listingBound);

// The text of runListing with a two-minute limit, without the white space at
// both ends; the exit code is dropped.
std::string listing(std::string_view program, const std::vector<std::string>& arguments);
// The same with another limit and bound, for the callers whose tests cannot wait
// two minutes or print 8 MiB.
std::string listing(std::chrono::milliseconds limit, std::string_view program,
                    const std::vector<std::string>& arguments, std::size_t bound = listingBound);

}  // namespace zanto
