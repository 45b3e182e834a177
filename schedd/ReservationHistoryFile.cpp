/*
 * Writes the pending occurrences of a reservation to a history file that is opened on demand under
 * one lock. append() asks the reservation for the text of one occurrence at a time, writes and
 * syncs it, and goes on after a failed write so that the later occurrences still get their turn. A
 * failure clears the daemon's KeepReservationHistory flag, and once the lock is released a log
 * line and a mail report the last errno.
 */
#include "schedd/ReservationHistoryFile.h"

#include <unistd.h>

#include <cerrno>

#include "job/Reservation.h"
#include "job/ReservationId.h"
#include "schedd/AdminMail.h"
#include "schedd/RkDaemon.h"
#include "sdo/stream/FileDesc.h"
#include "util/dprintf.h"

ReservationHistoryFile::ReservationHistoryFile(const string& path, RkDaemon& d, mode_t mode)
    : HistoryFile(path, mode), daemon(d) {
    std::lock_guard<std::mutex> g(lock);
    HistoryFile::open();
}

ReservationHistoryFile::~ReservationHistoryFile() {
    std::lock_guard<std::mutex> g(lock);
    close();
}

int ReservationHistoryFile::acctEnabled() { return daemon.acctRes(); }

int ReservationHistoryFile::append(Context* object) {
    Reservation* res = dynamic_cast<Reservation*>(object);
    // An object that is not a Reservation, null included, also gets the failure answer 0, but with
    // no log line, no mail and no change to the flag.
    if (res == nullptr) return 0;
    int failures = 0;
    int lastErrno = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        HistoryFile::open();
        if (historyFd != nullptr) {
            Vector<int>& pending = res->historyPendingOccurrences();
            for (int i = 0; i < pending.size(); ++i) {
                const int occurrence = pending[i];
                // A recurring reservation's first occurrence keeps that
                // occurrence's own record.
                Reservation* source = res;
                Reservation* first = res->firstOccurrence();
                if (res->isRecurringReservation() && first != nullptr && cut_occurrence_id(first->id()) == occurrence)
                    source = first;
                string text;
                source->getHistory(text, occurrence);
                const int n = historyFd->write(text.data(), static_cast<unsigned>(text.length()), 60000);
                // With three occurrences pending and the second cut short, failures ends at 1 and
                // the third is still written. A later failure replaces lastErrno, so the report
                // names the last one.
                if (n < text.length()) {
                    ++failures;
                    lastErrno = errno;
                    daemon.clearProcessFlag(RkDaemon::KeepReservationHistory);
                }
                historyFd->sync();
            }
        } else {
            ++failures;
            lastErrno = ENOENT;
            daemon.clearProcessFlag(RkDaemon::KeepReservationHistory);
        }
    }
    // An open file with nothing pending comes here with no failures and answers 1 too.
    if (failures == 0) return 1;
    dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n", res->id().c_str(), lastErrno);
    char hostbuf[256] = {0};
    // One byte less than the buffer is offered, so the zero from the initializer still ends a host
    // name that fills it.
    gethostname(hostbuf, sizeof hostbuf - 1);
    const string host(hostbuf);
    const char* prog = "Quarv_schedd";
    string subject, l1, l2, l3;
    dprintfToBuf(subject, 0x82, 22, 62, "%s: Problem with history file.", prog);
    dprintfToBuf(l1, 0x82, 22, 68, "%s: Error appending reservation %s to the reservation history file, errno = %d.\n",
                 prog, res->id().c_str(), lastErrno);
    dprintfToBuf(l2, 0x82, 22, 69, "%s: Accounting for reservations has been disabled on machine: %s.\n", prog,
                 host.c_str());
    dprintfToBuf(l3, 0x82, 22, 65, "%s: Re-enable with: qvrctl -h %s reconfig or qvrctl -h %s recycle.\n", prog,
                 host.c_str(), host.c_str());
    AdminMail::send(subject.c_str(), {l1.c_str(), l2.c_str(), l3.c_str()});
    return 0;
}
