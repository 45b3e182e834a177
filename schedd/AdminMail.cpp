/*
 * Hands mail to an installed sender, or writes the subject and lines to the log when none is set.
 */
#include "schedd/AdminMail.h"

#include <mutex>

#include "util/dprintf.h"

namespace {

std::mutex sender_lock;
AdminMail::Sender& sender() {
    static AdminMail::Sender s;
    return s;
}

}  // namespace

void AdminMail::send(const std::string& subject, const std::vector<std::string>& lines) {
    Sender s;
    {
        // Only the copy is made under the lock; the sender runs outside it and may itself call
        // setSender without deadlock.
        std::lock_guard<std::mutex> g(sender_lock);
        s = sender();
    }
    if (s) {
        s(subject, lines);
        return;
    }
    dprintfx(D_ALWAYS, "Mail to administrators: %s\n", subject.c_str());
    for (const std::string& l : lines) dprintfx(D_ALWAYS, "%s", l.c_str());
}

void AdminMail::setSender(Sender s) {
    std::lock_guard<std::mutex> g(sender_lock);
    sender() = std::move(s);
}
