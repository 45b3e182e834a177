/*
 * Reads the parts of a step's report from the stream, one routine per part, and folds the results
 * into status_, which andResult can lower to 0 but not raise again. The step id has to be in sid
 * before findStep can look up the step. oldest_qv_version, from the stream or from the found step,
 * must be set before a status is read, because it picks the decoding. Usages read by
 * routeRollupUsages wait in the object until accumulateRollupUsages adds them to the step's
 * totals. The reference taken by findStep lasts until releaseStep or the destructor.
 */
#include "schedd/ScheddStatusInboundTransaction.h"

#include <ctime>

#include "config/QvMachine.h"
#include "fwork/Machine.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

// fmt must take two strings and then eight ints: system and user time of j, then the same of t,
// seconds before microseconds. The casts make the arguments match %d, which a wider integer passed
// through varargs would not. With %d.%06d, 2 s and 5000 us print as 2.005000.
void traceUsages(const char* fmt, const char* who, const char* id, const Rusage& j, const Rusage& t) {
    const rusage64& a = j.usage();
    const rusage64& b = t.usage();
    dprintfx((D_HISTORY | D_ACCOUNTING), fmt, who, id, static_cast<int>(a.ru_stime.tv_sec), static_cast<int>(a.ru_stime.tv_usec),
             static_cast<int>(a.ru_utime.tv_sec), static_cast<int>(a.ru_utime.tv_usec),
             static_cast<int>(b.ru_stime.tv_sec), static_cast<int>(b.ru_stime.tv_usec),
             static_cast<int>(b.ru_utime.tv_sec), static_cast<int>(b.ru_utime.tv_usec));
}
}  // namespace

// m may be null; sender_ then keeps its default value and the messages are printed with that.
ScheddStatusInboundTransaction::ScheddStatusInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {
    if (m != nullptr) sender_ = m->name();
}

// Does nothing more when releaseStep was already called, since that leaves ss null.
ScheddStatusInboundTransaction::~ScheddStatusInboundTransaction() {
    releaseStep("ScheddStatusInboundTransaction::~ScheddStatusInboundTransaction");
}

void ScheddStatusInboundTransaction::set_thread_control() { Thread::loseControl(); }

// The pointer refers to sender_, so it must not be kept beyond the life of the transaction.
const char* ScheddStatusInboundTransaction::senderName() const { return sender_.c_str(); }

// Returns r and not the combined word, so a routine can still tell whether its own read worked.
// With status_ at 0 and r = 1, status_ stays 0 and 1 is returned.
int ScheddStatusInboundTransaction::andResult(int r) {
    status_ = status_ && r ? 1 : 0;
    return r;
}

string ScheddStatusInboundTransaction::timeText(time_t t) {
    if (t == 0) return string("UNKNOWN");
    struct tm tmv;
    char buf[64];
    // strftime returns 0 when the text does not fit, and buf is then unspecified, so that case
    // must not reach the last return. localtime_r fills the local tmv, which keeps threads from
    // sharing one static result.
    if (localtime_r(&t, &tmv) == nullptr || strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv) == 0)
        return string("UNKNOWN");
    return string(buf);
}

// Overwrites ss without releasing it, so a reference already held has to go through releaseStep
// first. ss and step both end up null when the process is not an RkDaemon or the daemon returns no
// step.
void ScheddStatusInboundTransaction::findStep(const char* label) {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    ss = d != nullptr ? d->findStep(sid, label) : nullptr;
    step = ss != nullptr ? ss->step() : nullptr;
}

// step was reached through ss, so it is cleared together with it; after the release it may point
// to nothing. Calling this again is harmless because ss is null by then.
void ScheddStatusInboundTransaction::releaseStep(const char* label) {
    if (ss != nullptr) ss->rel_stepRef(label);
    ss = nullptr;
    step = nullptr;
}

// Without a step both fields keep what they had; an untouched version of -1 then selects the slow
// path. The mask tests the two low bits: accounting bits 1, 2 or 3 give true, 4 gives false.
void ScheddStatusInboundTransaction::versionAndAcctFromStep() {
    if (step == nullptr) return;
    oldest_qv_version = step->getOldestQVVersion();
    acct_on = (step->getAcctingBits() & 3) != 0;
}

// Reads whatever status_ says, as the other single-field routines do, so a caller that wants to
// stop at the first failure has to test the returned value.
int ScheddStatusInboundTransaction::routeStepId() {
    const int r = andResult(stream->route(sid) ? 1 : 0);
    if (r) dprintfx(D_HIERARCHY, "%s: Received step id(%s) from Startd(%s)\n", msg_prefix, sid.c_str(), senderName());
    else dprintfx(D_ALWAYS, "%s: Error(%d) receiving step id from Startd on %s.\n", msg_prefix, 0, senderName());
    return r;
}

// The time travels as an int and is widened afterwards. On a failed read dispatch_time keeps its
// earlier value, because t is stored after success.
int ScheddStatusInboundTransaction::routeDispatchTime() {
    int t = 0;
    const int r = andResult(stream->route(t) ? 1 : 0);
    if (r) {
        dispatch_time = static_cast<int64_t>(t);
        dprintfx(D_HIERARCHY, "%s: Received dispatch_time(%s) from Startd(%s) for step(%s)\n", msg_prefix,
                 timeText(static_cast<time_t>(dispatch_time)).c_str(), senderName(), sid.c_str());
    } else {
        dprintfx(D_ALWAYS, "%s: Error(%d) receiving dispatch_time from Startd on %s, for step %s.\n", msg_prefix, 0,
                 senderName(), sid.c_str());
    }
    return r;
}

int ScheddStatusInboundTransaction::routeOldestVersion() {
    const int r = andResult(stream->route(oldest_qv_version) ? 1 : 0);
    if (r)
        dprintfx(D_HIERARCHY, "%s: Received oldest protocol version(%d) from Startd(%s) for step(%s)\n", msg_prefix,
                 oldest_qv_version, senderName(), sid.c_str());
    else
        dprintfx(D_ALWAYS, "%s: Error(%d) receiving oldest protocol version from Startd on %s, for step %s.\n", msg_prefix,
                 0, senderName(), sid.c_str());
    return r;
}

// The flag is an int on the stream and any non-zero value turns accounting on. A failed read
// leaves acct_on as it was.
int ScheddStatusInboundTransaction::routeAcctOn() {
    int on = 0;
    const int r = andResult(stream->route(on) ? 1 : 0);
    if (r) {
        acct_on = on != 0;
        dprintfx(D_HIERARCHY, "%s: Received accounting flag(%d) from Startd(%s) for step(%s)\n", msg_prefix, on,
                 senderName(), sid.c_str());
    } else {
        dprintfx(D_ALWAYS, "%s: Error(%d) receiving accounting flag from Startd on %s, for step %s.\n", msg_prefix, 0,
                 senderName(), sid.c_str());
    }
    return r;
}

// The sender's oldest version decides the form: 219 and the default -1 go through the generic
// Element decoder, 220 and up through the fast path. Taking the wrong branch would misread the
// stream from here on.
int ScheddStatusInboundTransaction::routeStatus(Status& s) {
    int r;
    if (oldest_qv_version < 220) {
        dprintfx(D_HIERARCHY, "%s: Routing status in slowpath; version=%d\n", msg_prefix, oldest_qv_version);
        // elem is left set after the call, so s must outlive any later use of it.
        elem = &s;
        r = andResult(Element::route_decode(*stream, elem) ? 1 : 0);
        if (!r) dprintfx(D_ALWAYS, "%s: Error receiving status for step(%s) from Startd(%s)\n", msg_prefix, sid.c_str(),
                         senderName());
    } else {
        dprintfx(D_HIERARCHY, "%s: Routing status in fastpath; version=%d\n", msg_prefix, oldest_qv_version);
        r = andResult(s.routeFastPath(*stream) ? 1 : 0);
        if (!r) dprintfx(D_ALWAYS, "%s: Error receiving status for step(%s)from Startd(%s)\n", msg_prefix, sid.c_str(),
                         senderName());
    }
    if (r) {
        // Compared as strings, since equal literals need not share an address. The prefix selects
        // the message and has no effect on the result.
        if (string(msg_prefix) == string("STATUS_UPDATE"))
            dprintfx(D_HIERARCHY, "%s: Received status(%s) for step(%s) from Startd(%s)\n", msg_prefix, s.stateName(),
                     sid.c_str(), senderName());
        else
            dprintfx(D_HIERARCHY, "%s: Received dispatch_usage for step(%s) from Startd(%s)\n", msg_prefix, sid.c_str(),
                     senderName());
    }
    return r;
}

// Uses the same cutoff of 220 as routeStatus, but fills the member statusList instead of an object
// of the caller's.
int ScheddStatusInboundTransaction::routeStatusList() {
    int r;
    if (oldest_qv_version < 220) {
        dprintfx(D_HIERARCHY, "%s: Routing status list in slowpath; version=%d\n", msg_prefix, oldest_qv_version);
        elem = &statusList;
        r = andResult(Element::route_decode(*stream, elem) ? 1 : 0);
        if (!r) dprintfx(D_ALWAYS, "%s: Error(%d) receiving step %s status from Startd on %s.\n", msg_prefix, 0,
                         sid.c_str(), senderName());
    } else {
        dprintfx(D_HIERARCHY, "%s: Routing status list in fastpath; version=%d\n", msg_prefix, oldest_qv_version);
        r = andResult(statusList.decodeFastPath(*stream) ? 1 : 0);
        if (!r) dprintfx(D_ALWAYS, "%s: Error(%d) receiving status list for step %s from Startd on %s.\n", msg_prefix, 0,
                         sid.c_str(), senderName());
    }
    if (r) dprintfx(D_HIERARCHY, "%s: Received status list for step(%s) from Startd(%s)\n", msg_prefix, sid.c_str(),
                    senderName());
    return r;
}

// Both usages are cleared first, so that figures of an earlier report cannot be accumulated again
// when reading is skipped. Unlike the single-field routines, this one reads nothing once status_
// is 0.
int ScheddStatusInboundTransaction::routeRollupUsages() {
    stepUsage.clear();
    starterUsage.clear();
    if (status_) {
        if (andResult(stepUsage.routeFastPath(*stream) ? 1 : 0)) {
            dprintfx(D_HIERARCHY, "%s: Received cumulative step usage for step(%s) from Startd(%s)\n", msg_prefix,
                     sid.c_str(), senderName());
            // The starter usage follows the step usage on the stream, so it is tried after that
            // one was read; otherwise the read would start at the wrong place.
            if (andResult(starterUsage.routeFastPath(*stream) ? 1 : 0))
                dprintfx(D_HIERARCHY, "%s: Received cumulative starter usage for step(%s) from Startd(%s)\n", msg_prefix,
                         sid.c_str(), senderName());
            else
                dprintfx(D_ALWAYS, "%s: (%s) Error(%d) receiving cumulative starter usage from %s.\n", msg_prefix,
                         sid.c_str(), 0, senderName());
        } else {
            dprintfx(D_ALWAYS, "%s: (%s) Error(%d) receiving cumulative step usage from %s.\n", msg_prefix, sid.c_str(), 0,
                     senderName());
        }
    }
    traceUsages(
        "%s: received cpu usage for %s\n job stime = %d.%06d, utime = %d.%06d\n starter stime = %d.%06d, utime = "
        "%d.%06d\n",
        msg_prefix, sid.c_str(), stepUsage, starterUsage);
    // This is the combined word, so 0 can also mean that an earlier field failed and nothing was
    // read here.
    return status_;
}

int ScheddStatusInboundTransaction::routeSkipRecord() {
    const int r = andResult(stream->skiprecord() ? 1 : 0);
    if (r) dprintfx(D_HIERARCHY, "%s: Received end-of-record for step(%s) from Startd(%s)\n", msg_prefix, sid.c_str(),
                    senderName());
    else dprintfx(D_ALWAYS, "%s: Error(%d) receiving end-of-record from Startd on %s, for step %s.\n", msg_prefix, 0,
                  senderName(), sid.c_str());
    return r;
}

// Call it once per report: the usages stay in the object, and a second call would add them again.
// Without a step they are dropped, and the result is still 1.
int ScheddStatusInboundTransaction::accumulateRollupUsages() {
    if (ss != nullptr) ss->accumulateUsageTotals(stepUsage, starterUsage, msg_prefix);
    return 1;
}

// Does not go through andResult, so a failure shows in the return value and leaves status_ alone.
int ScheddStatusInboundTransaction::receiveNetworks() {
    int n = -1;
    stream->decode();
    // A peer at step version 219 or lower sent an empty record before it.
    if (!stream->skiprecord() || !stream->routeAfterEmptyRecords(n)) {
        dprintfx(D_ALWAYS, "NVX: %s: Error receiving num_network for step %s.\n", msg_prefix, sid.c_str());
        return 0;
    }
    dprintfx(D_NETWORKS, "NVX: %s: Step %s: received number_of_networks=%d from Startd %s\n", msg_prefix, sid.c_str(), n,
             senderName());
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    // A count of 0 or less is logged and accepted but not passed on to the daemon.
    if (n > 0 && d != nullptr) d->numberOfNetworks(n);
    return 1;
}

// status must be set before this call. The sums are written to r; the setters are not called on
// status.
void ScheddStatusInboundTransaction::applyEnergy(Status& r) {
    dprintfx(D_DAEMON,
             "%s: current update power = %10.2f, gips = %10.2f, gbs = %10.2f cpi = %10.2f, Pre update power = "
             "%10.2f, gips = %10.2f, gbs = %10.2f cpi = %10.2f gflops = %10.2f\n",
             "StatusUpdateInboundTransaction::do_command", status->getPowerConsumption(), status->getHWGIPS(),
             status->getHWGBS(), status->getHWCPI(), status->getPrevPowerConsumption(), status->getPrevHWGIPS(),
             status->getPrevHWGBS(), status->getPrevHWCPI(), status->getPrevHWGFLOPS());
    // The sums are taken before the setters run. With 120 stored and 30 reported the power is 150;
    // computed inside the loop, the second pass would start from 150 and give 270.
    const double power = status->getPrevPowerConsumption() + r.getPowerConsumption();
    const double gips = status->getPrevHWGIPS() + r.getHWGIPS();
    const double gbs = status->getPrevHWGBS() + r.getHWGBS();
    const double cpi = status->getPrevHWCPI() + r.getHWCPI();
    const double gflops = status->getPrevHWGFLOPS() + r.getHWGFLOPS();
    // Set twice: the sum is then both the report's figure and the
    // accumulated one that the update below stores.
    for (int i = 0; i < 2; ++i) {
        r.setPowerConsumption(power);
        r.setHWGIPS(gips);
        r.setHWGBS(gbs);
        r.setHWCPI(cpi);
        r.setHWGFLOPS(gflops);
    }
}
