#pragma once
// An error a daemon's set-up throws where it cannot go on: a severity and
// the text that explains it (the text ends with its own newline).
#include <cstdint>

#include "util/String.h"

class QvError {
public:
    enum Severity { SEVINFO = 0, SEVWARNING = 1, SEVERROR = 2, SEVFATAL = 3 };

    __attribute__((format(printf, 3, 4))) QvError(Severity severity, const char* format, ...);

    Severity severity() const { return severity_; }
    const string& message() const { return message_; }
    // Writes the text to the log under the given debug flags.
    void explain(uint64_t flags) const;

private:
    Severity severity_;
    string message_;
};
