/*
 * Sends a request to remove energy policy tags to the configured resource managers in turn until
 * one answers, and turns a typed date into a time. The two date functions work as a pair:
 * get_start_date brings the word into a fixed twelve-digit buffer, and time_cvt turns that buffer
 * into local time. The removal checks its arguments and sets up the sender's identity before it
 * contacts any host.
 */
#include "api/common/QvrEnergyTag.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/DeleteEnergyTagOutboundTransaction.h"
#include "api/common/QvrQuery.h"
#include "config/QvConfigReader.h"
#include "fwork/CentralRoles.h"
#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "sdo/stream/NetRecordStream.h"
#include "util/QvError.h"

namespace {

// The digits of text from at up to the next "/" or the end: at most max,
// at least one. -1 when they are not.
int digitsUpTo(const char*& at, size_t min, size_t max) {
    // Moves at only on success, and then leaves it on the "/" or the end, not past it: "3/15/24"
    // with limits 1 and 2 gives 3 with at on the first "/". The max check comes before the
    // multiplication, so the four digits asked for at most cannot overflow v.
    size_t n = 0;
    int v = 0;
    while (at[n] != '\0' && at[n] != '/') {
        if (!std::isdigit(static_cast<unsigned char>(at[n])) || n >= max) return -1;
        v = v * 10 + (at[n] - '0');
        ++n;
    }
    if (n < min) return -1;
    at += n;
    return v;
}

}  // namespace

int qvr_remove_energy_tags(void* handle, const char* user, const char* etag, const char* job, time_t deadline,
                           int* count, QvError** errObj) {
    if (errObj) *errObj = nullptr;
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::ofHandle(handle);
    if (p == nullptr) return qvrFail(errObj, -1, "The resource manager handle is not open.\n");
    if (count == nullptr) return qvrFail(errObj, -1, "No place was given for the count.\n");
    *count = 0;

    const CentralRoles roles = QvNetProcess::centralRoles();
    const std::vector<string> targets = ResourceManagerApiProcess::listed(roles);
    if (targets.empty()) return qvrFail(errObj, -1, "The resource manager is not defined in the configuration.\n");

    bool as_daemon = false;
    string why;
    if (qvrSetupIdentity(as_daemon, why) != 0) return qvrFail(errObj, -1, why.data());
    const int seconds = QvConfigReader::getInt("API_QUERY_TIMEOUT", 0);
    // The interval is shared by the streams of the process, so a positive setting stays in force
    // after this call returns.
    if (seconds > 0) NetRecordStream::timeout_interval = seconds;

    const string u(user ? user : ""), t(etag ? etag : ""), j(job ? job : "");
    for (const string& target : targets) {
        p->resmgr_name = target;
        Machine* m = Machine::get_machine(target.data());
        if (m == nullptr) continue;
        auto* x = new DeleteEnergyTagOutboundTransaction(u, j, t, static_cast<int64_t>(deadline));
        // A reference of our own keeps x valid while its outcome and count are read after the
        // queue is done with it.
        x->get_ref(__PRETTY_FUNCTION__);
        m->queueTransaction(x, "resource_manager", roles.resd_stream_port, SockStream);
        const DeleteEnergyTagOutboundTransaction::Outcome outcome = x->outcome();
        const int removed = x->removed();
        x->rel_ref(__PRETTY_FUNCTION__);
        // Without an answer the next host is tried. Any answer ends the search, even a negative
        // count, which is a refusal and becomes -2.
        if (outcome != DeleteEnergyTagOutboundTransaction::Answered) continue;
        if (removed < 0) {
            if (errObj)
                *errObj = new QvError(QvError::SEVERROR,
                                      "The resource manager on %s did not remove the energy policy tags: they are "
                                      "not the sender's to remove, or the user, the identifier or the database "
                                      "could not be read.\n",
                                      target.data());
            return -2;
        }
        *count = removed;
        return 0;
    }
    if (errObj)
        *errObj = new QvError(QvError::SEVERROR,
                              "The resource manager could not be reached, refused the request or did not answer in "
                              "time.\n");
    return QVR_API_COMM_ERROR;
}

int get_start_date(const char* word, const char*, const char*, char* buffer, const char*) {
    if (word == nullptr || buffer == nullptr) return 1;
    const char* at = word;
    const int month = digitsUpTo(at, 1, 2);
    // The number stops at "/" or the terminating null, so a word that ends early fails this
    // comparison and nothing beyond it is read.
    if (month < 0 || *at++ != '/') return 1;
    const int day = digitsUpTo(at, 1, 2);
    if (day < 0 || *at++ != '/') return 1;
    const char* year_at = at;
    int year = digitsUpTo(at, 2, 4);
    if (year < 0 || *at != '\0') return 1;
    // The count of digits, not the value, selects the century: "24" becomes 2024, "0024" stays
    // year 24.
    const size_t year_digits = static_cast<size_t>(at - year_at);
    if (year_digits == 3) return 1;
    if (year_digits == 2) year += year >= 69 ? 1900 : 2000;
    char out[48];
    // "3/5/24" gives "030520240000". Month 13 or day 40 passes here; time_cvt turns it away.
    std::snprintf(out, sizeof out, "%02d%02d%04d0000", month, day, year);
    if (std::strlen(out) != QVR_DATE_BUFFER - 1) return 1;
    std::memcpy(buffer, out, QVR_DATE_BUFFER);
    return 0;
}

time_t time_cvt(const char* buffer, const char*, const char*) {
    if (buffer == nullptr || std::strlen(buffer) != QVR_DATE_BUFFER - 1) return -1;
    for (int i = 0; i < QVR_DATE_BUFFER - 1; ++i)
        if (!std::isdigit(static_cast<unsigned char>(buffer[i]))) return -1;
    auto num = [buffer](int from, int n) {
        int v = 0;
        for (int i = from; i < from + n; ++i) v = v * 10 + (buffer[i] - '0');
        return v;
    };
    std::tm t{};
    t.tm_mon = num(0, 2) - 1;
    t.tm_mday = num(2, 2);
    t.tm_year = num(4, 4) - 1900;
    t.tm_hour = num(8, 2);
    t.tm_min = num(10, 2);
    // A negative value lets mktime find out whether daylight saving time applies.
    t.tm_isdst = -1;
    // mktime rewrites t in place, so the fields asked for are kept to compare: 02/30/2024 comes
    // back as March 1.
    const std::tm asked = t;
    const time_t r = std::mktime(&t);
    // mktime carries an impossible day into the next month: that is no date.
    if (r == static_cast<time_t>(-1) || t.tm_mon != asked.tm_mon || t.tm_mday != asked.tm_mday ||
        t.tm_year != asked.tm_year || t.tm_hour != asked.tm_hour || t.tm_min != asked.tm_min)
        return -1;
    return r;
}
