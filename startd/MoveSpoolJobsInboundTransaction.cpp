/*
 * Handles a schedd's notice that a step now belongs to a schedd on another host. do_command reads
 * the request, refuses it if the step id or the sender does not fit, and otherwise lets move make
 * the change and choose the code to reply with. A request that was read in full is answered even
 * when refused, while a failed read leaves status_ at 0 and sends nothing. A step known only by
 * its terminated file is rebuilt after the reply, from the path that move hands back.
 */
#include "startd/MoveSpoolJobsInboundTransaction.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "fwork/Machine.h"
#include "job/Job.h"
#include "job/StatusFile.h"
#include "sdo/stream/QvStream.h"
#include "startd/MoveSpoolJobsOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

const char* const fn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";

// Gives "UNKNOWN" when the time cannot be converted or its text does not fit in 64 bytes, so the
// caller can print the result without a check.
string localTimeText(time_t t) {
    char buf[64];
    struct tm tm_buf {};
    if (localtime_r(&t, &tm_buf) == nullptr || strftime(buf, sizeof buf, "%c", &tm_buf) == 0) return string("UNKNOWN");
    return string(buf);
}

}  // namespace

MoveSpoolJobsInboundTransaction::~MoveSpoolJobsInboundTransaction() = default;

bool MoveSpoolJobsInboundTransaction::usableStepId(const string& text) {
    if (text.empty()) return false;
    // strlen stops at the first NUL, so a count below length() reveals one inside the text: "a",
    // NUL, "b" has length 3 but strlen 1. Such an id would cut the file path short.
    if (static_cast<int>(strlen(text.data())) != text.length()) return false;
    return text.find('/') < 0 && strstr(text.data(), "..") == nullptr;
}

void MoveSpoolJobsInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s:  Processing command.\n", fn);
    stream->decode();
    string step_id, host;
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive step id from Schedd. errno = %d\n", fn, errno);
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND, "@@@ MoveSpoolJobsCmd stepid %s\n", step_id.data());
    if (!stream->route(host)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive schedd_host from Schedd. errno = %d\n", fn, errno);
        status_ = 0;
        return;
    }
    // The third field is read only from peers of version 160 and above. For others dispatch_time
    // stays 0, which move accepts for any run of a step in the starter table.
    const bool with_dispatch = machine != nullptr && machine->getLastKnownVersion() > 159;
    int dispatch_time = 0;
    if (with_dispatch && !stream->route(dispatch_time)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive dispatch time from Schedd. errno = %d\n", fn, errno);
        status_ = 0;
        return;
    }
    // This is also the answer for an unusable step id or a host that is not the sender.
    int code = STEP_NOT_FOUND;
    string path;
    if (!usableStepId(step_id)) {
        dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", fn, step_id.data());
    } else if (machine == nullptr || Machine::nameCompare(host.data(), machine->name().data()) != 0) {
        // Only the schedd that took the spool over may send the step's
        // statuses to itself.
        dprintfx(D_ALWAYS, "%s: Step %s: the new schedd host %s is not the sender %s; nothing is changed.\n", fn,
                 step_id.data(), host.data(), machine != nullptr ? machine->name().data() : "(unknown)");
    } else {
        code = move(step_id, host, dispatch_time, with_dispatch, path);
    }
    stream->encode();
    if (!stream->route(code) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Can't send ack.\n", fn);
        status_ = 0;
    }
    // A failed reply does not stop the rebuild, since the status file has already been updated.
    // path is filled only for a step found by its file; a terminated step still in the starter
    // table gives the same code but no rebuild.
    if (code == STEP_TERMINATED && !path.empty()) {
        if (Startd* d = Startd::theStartd) d->reconstruct_terminated_step(path.data(), 0, host.data());
    }
}

int MoveSpoolJobsInboundTransaction::move(const string& step_id, const string& host, int dispatch_time,
                                          bool with_dispatch, string& rebuild) {
    Startd* d = Startd::theStartd;
    if (d == nullptr) return STEP_NOT_FOUND;
    // The id becomes part of a file name here, so it must have passed usableStepId first.
    string path = d->execute_dir.terminated_dir;
    path += "/";
    path += StatusFile::Prefix;
    path += ".";
    path += step_id;
    StartdStep* s = d->Starters.getEntry(step_id);
    if (s != nullptr) {
        int code = STEP_NOT_FOUND;
        // The time tells one run of a step from another. A request for 1000 against an entry
        // dispatched at 2000 is answered with STEP_NOT_FOUND, and neither the host nor the starter
        // is touched by the branch below.
        if (dispatch_time == 0 || dispatch_time == static_cast<int>(s->dispatched())) {
            code = DONE;
            if (s->isTerminated()) {
                dprintfx(D_ALWAYS, "%s: step %s is in terminated state.\n", fn, step_id.data());
                code = STEP_TERMINATED;
            }
            // Both host changes are made under one hold of the step's lock. At level 0 the parent
            // is the schedd itself, so the parent node moves along with the job's schedd host.
            s->lock(fn, __LINE__);
            if (s->job() != nullptr) s->job()->scheddHost(host);
            if (s->level() == 0) s->parentNode(host);
            s->unlock(fn, __LINE__);
            s->enQueue(new MoveSpoolJobsOutboundTransaction(host), StartdMachine::local());
        } else {
            dprintfx(D_ALWAYS, "%s: Step %s (dispatched at %s) not found.\n", fn, step_id.data(),
                     localTimeText(static_cast<time_t>(dispatch_time)).data());
            string id = step_id;
            d->Starters.terminate_job(0, id, nullptr);
        }
        // Drops the reference that came with getEntry, on the matching and the mismatching path
        // alike; s must not be used after this.
        StartdStep::relRef(s, fn, __LINE__);
        return code;
    }
    if (with_dispatch) {
        // The file is consulted only when the peer sent a dispatch time, because the step id alone
        // cannot show that the file belongs to the run in question.
        StatusFile f(path.data());
        int64_t dispatched = 0;
        if (f.fileExists() == 1 && f.restore(StatusFile::DISPATCH_TIME, dispatched) == StatusFile::STATUS_FILE_OK &&
            dispatched == dispatch_time) {
            dprintfx(D_DAEMON, "%s: step %s is in terminated state.\n", fn, step_id.data());
            f.save(StatusFile::SCHEDD_HOST, host);
            rebuild = path;
            return STEP_TERMINATED;
        }
    }
    dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", fn, step_id.data());
    return STEP_NOT_FOUND;
}
