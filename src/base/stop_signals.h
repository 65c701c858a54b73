// The process's end at SIGTERM and SIGINT: the log's queued lines are
// written first, for 2 seconds at most, and then the process ends as the
// signal would have ended it, so that whoever started it (systemd, a shell)
// sees it killed by that signal.
#pragma once

namespace zanto {

// Blocks SIGTERM and SIGINT in the calling thread, so that every thread
// started after it has them blocked too, and starts a thread of its own
// that waits for them: call it before any other thread exists. The
// programs the process starts get both unblocked (exec/spawn.cpp). A signal
// its starter left ignored (a shell's background job ignores SIGINT) stays
// ignored; where no thread can be started, both keep their default action.
void endAtStopSignals();

}  // namespace zanto
