#pragma once
// Mail delivered on this machine by a delivery program, run directly (never
// through a shell) as
//
//   program -s SUBJECT -- RECIPIENT...
//
// with the body on its standard input. The program is the one the site
// configured (setDeliveryProgram), else the one named by QV_MAIL_PROGRAM,
// else the mail drop. Header fields lose their CR and LF characters; a
// recipient starting with "-" is refused; with a host text, a recipient
// without "@" becomes recipient@host. A program that has not taken the mail
// and ended within the delivery timeout is killed: the caller may hold locks
// that the rest of the daemon waits for.
#include <string>
#include <vector>

#include "fwork/Mailer.h"

class LocalMailer : public Mailer {
public:
    static constexpr const char* DefaultProgram = "/usr/lib/quarv/qvmaildrop";

    LocalMailer();
    ~LocalMailer() override;

    void initialize(string recipients, string host, string subject) override;
    __attribute__((format(printf, 2, 3))) void append_line(const char* format, ...) override;
    // Runs the delivery program and waits for it: 1 when it took the mail
    // (exit status 0), else 0 (logged).
    int send() override;

    // The site's program (null or empty: none configured).
    static void setDeliveryProgram(const char* path);
    static string deliveryProgram();
    // Seconds a delivery may take (below 1: the default).
    static constexpr int DefaultTimeout = 60;
    static void setDeliveryTimeout(int seconds);
    static int deliveryTimeout();

    // What send will use, after the header rules.
    const std::vector<std::string>& addresses() const { return addresses_; }
    const std::string& subject() const { return subject_; }
    const std::string& body() const { return body_; }

private:
    std::vector<std::string> addresses_;
    std::string subject_;
    std::string body_;
};
