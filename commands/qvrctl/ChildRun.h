#pragma once
// Runs a program of qvrctl (the remote shell, the master, the configurator)
// with an argument vector: no shell on this side, the command's own
// environment passed as it is, the wait bounded.
#include <string>
#include <vector>

namespace qvrctl {

struct ChildResult {
    bool started = false;   // the program could be run
    bool timed_out = false; // killed at the bound
    int status = -1;        // exit code, 128 + signal, -1 when not started
};

// Runs words[0] with words as its argument vector and waits at most
// bound_seconds (0: no bound) for it; after the bound it is killed.
// Descriptors above 2 are closed in the child.
ChildResult runChild(const std::vector<std::string>& words, int bound_seconds);

// The word quoted for a POSIX shell line: the far side of a remote shell
// runs its command as one line.
std::string shellQuote(const std::string& word);

// Whether name holds host-name characters only (letters, digits, ".", "-",
// "_") and is not empty nor begins with "-".
bool isHostName(const std::string& name);

// LANG as passed on: the value when it is a locale name (letters, digits,
// "_", ".", "@", "-"), else empty.
std::string localeName(const char* lang);

}  // namespace qvrctl
