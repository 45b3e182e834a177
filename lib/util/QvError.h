#pragma once
// An error a daemon's set-up throws where it cannot go on: a severity and
// the text that explains it (the text ends with its own newline).
//
// File transfers (NetFile, PipedNetFile) throw it with a code as well: the
// code has FileFailed (0x40) when the file itself failed (open, read, write,
// a size over the limit) and lacks it when a stream failed; a relay tells
// the two apart by that bit. Their severities are SEVERROR and SEVINFO.
#include <cstdarg>
#include <cstdint>

#include "util/String.h"

class QvError {
public:
    enum Severity { SEVINFO = 0, SEVWARNING = 1, SEVERROR = 2, SEVFATAL = 3 };

    __attribute__((format(printf, 3, 4))) QvError(Severity severity, const char* format, ...);

    static constexpr int FileFailed = 0x40;
    // The same with a code.
    __attribute__((format(printf, 4, 5))) QvError(Severity severity, int code, const char* format, ...);
    Severity severity() const { return severity_; }
    int code() const { return code_; }
    // Appends the text to buf.
    void explain(string& buf) const;
    const string& message() const { return message_; }
    // Writes the text to the log under the given debug flags.
    void explain(uint64_t flags) const;

private:
    void format(const char* format, va_list ap);
    Severity severity_;
    int code_ = 0;
    string message_;
};
