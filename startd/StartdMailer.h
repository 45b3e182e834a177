#pragma once
// The startd's administrator mail. The delivery program named by
// QV_MAIL_PROGRAM runs directly (never through a shell) as
//
//   program -s SUBJECT -- RECIPIENT...
//
// with the body on its standard input; CR and LF are taken out of the
// subject. Without a program the mail is logged as not sent.
#include <string>
#include <vector>

#include "util/String.h"

class StartdMailer {
public:
    // recipients: names separated by blanks.
    void initialize(const string& recipients, const string& host, const string& subject);
    __attribute__((format(printf, 2, 3))) void append_line(const char* format, ...);
    // 1 when the program took the mail, else 0 (logged).
    int send();

    const std::string& body() const { return body_; }

private:
    std::vector<std::string> recipients_;
    std::string subject_;
    std::string body_;
};
