// The signals that end a run as Ctrl-C does: SIGINT, SIGTERM (kill,
// systemd, a container's stop) and SIGHUP (the terminal closed). Each ends
// the run with the summary and status 0, unless it was ignored when the
// tool started (nohup, `trap '' INT`, a background job of a non-interactive
// shell): such a signal stays ignored, as the one who started the tool
// asked.
#pragma once

namespace ExitSignals {

// Catches each of the three that is not ignored now.
void catchUnlessIgnored();

// The first of them that came, or 0 while none has.
int caught();

// What the summary says a signal did: "interrupted", "terminated" or
// "hung up".
const char *outcome(int signal);

}  // namespace ExitSignals
