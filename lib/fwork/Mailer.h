#pragma once
// A mail to be sent: recipients, a second address text (the host that forms
// the addresses; empty for local names and administrators), a subject, and a
// body built from printf-style pieces that are concatenated in order.
//
// Recipients arrive as one string, each followed by a blank.
#include "util/String.h"

class Mailer {
public:
    Mailer() = default;
    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;
    virtual ~Mailer();

    virtual void initialize(string recipients, string host, string subject) = 0;
    __attribute__((format(printf, 2, 3))) virtual void append_line(const char* format, ...) = 0;
    // 1 when the mail went out, else 0.
    virtual int send() = 0;

    // Set once the mail has gone out.
    int sent = 0;
};
