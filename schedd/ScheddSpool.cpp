/*
 * Opens the schedd's spool queues, reads them back into memory at start-up and handles a spool
 * that fails while the daemon runs. Scan callbacks put the records aside with one reference each;
 * readJobQueue then deletes ownerless files, passes each job to doScanQueueJob and finally has the
 * daemon requeue the steps. Jobs whose termination was deferred during that walk end when
 * recovering is switched off. At run time setSpoolError and checkSpool share one flag under
 * spoolErrorLock, and act on it by mail and by a drain or resume command on the local queue.
 */
#include "schedd/ScheddSpool.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <set>

#include "FairShare/FairShareData.h"
#include "config/QvMachine.h"
#include "fwork/LocalMailer.h"
#include "fwork/MachineQueue.h"
#include "job/Reservation.h"
#include "queue/FairShareQueue.h"
#include "queue/JobQueue.h"
#include "queue/OldSpoolFile.h"
#include "queue/ReservationQueue.h"
#include "schedd/DrainLocalScheddCommand.h"
#include "schedd/ResumeLocalScheddCommand.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "thread/Thread.h"
#include "thread/ThreadAttrs.h"
#include "util/Vector.h"
#include "util/dprintf.h"

namespace {

// Open flags and mode of every spool queue (read-write, create).
constexpr int QueueFlags = O_RDWR | O_CREAT;
constexpr int QueueMode = 0660;

// The file-creation mask is 0 while a queue is opened, so the mode holds.
struct UmaskZero {
    // With a usual mask of 022 the mode 0660 would come out as 0640 and the group would lose write
    // access. The mask belongs to the whole process, so it also applies to files other threads
    // create meanwhile; keep the lifetime of this object short.
    mode_t old;
    UmaskZero() : old(umask(0)) {}
    ~UmaskZero() { umask(old); }
};

// When the text does not fit, strftime returns 0 and leaves the buffer undefined, hence the
// explicit empty string.
std::string localTime(time_t t) {
    char buf[128];
    struct tm tmv;
    localtime_r(&t, &tmv);
    if (strftime(buf, sizeof buf, "%c", &tmv) == 0) buf[0] = '\0';
    return buf;
}

// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
// That matches unlink, which removes the link itself. Any failure of the call counts as absent.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The first test relies on the order of the enumerators: whatever lies between STATE_PENDING and
// STATE_VACATE_PENDING counts as active. A state added inside that range becomes active without a
// change here; one added outside must be named.
bool activeState(Step::state_code s) {
    return (s >= Step::STATE_PENDING && s <= Step::STATE_VACATE_PENDING) || s == Step::STATE_PREEMPTED ||
           s == Step::STATE_PREEMPT_PENDING || s == Step::STATE_RESUME_PENDING;
}

}  // namespace

// Only the reference is stored and nothing is called on the daemon yet. The daemon must outlive
// this object, since the destructor still reaches its fair-share table.
ScheddSpool::ScheddSpool(RkDaemon& daemon) : d(daemon) {}

// Gives back the references still held. The fair-share table belongs to the daemon and points at
// fairshare_queue, which is destroyed only after this body has run, so the table is detached here
// first; otherwise it would keep a dangling pointer.
ScheddSpool::~ScheddSpool() {
    for (RkJob* j : spool_list) j->rel_ref("ScheddSpool::~ScheddSpool");
    for (Job* j : deferred) j->rel_ref("ScheddSpool::~ScheddSpool");
    for (auto& e : reservation_tree) e.second->rel_ref("ScheddSpool::~ScheddSpool");
    fairShareTable().setFairShareQueue(nullptr);
    if (local_queue != nullptr) local_queue->rel_ref("ScheddSpool::~ScheddSpool");
}

// The new queue is referenced before the old one is released, so passing the queue already held
// cannot drop its last reference in between. With null the field is cleared, and queueLocal
// creates a queue of its own when it next needs one.
void ScheddSpool::localQueue(MachineQueue* q) {
    if (q != nullptr) q->get_ref("ScheddSpool::localQueue");
    if (local_queue != nullptr) local_queue->rel_ref("ScheddSpool::localQueue");
    local_queue = q;
}

// --- Queues -----------------------------------------------------------------

template <class Q>
static int openQueue(std::unique_ptr<Q>& slot, const string& dir, const char* what) {
    {
        // The inner block ends the zero mask right after the open, before anything is logged.
        UmaskZero mask;
        // The queue is given RkDaemon::setSpoolError as a callback. A queue already in the slot is
        // destroyed only after the new one has been constructed.
        slot.reset(new Q(dir.c_str(), QueueFlags, QueueMode, &RkDaemon::setSpoolError));
    }
    // After a failed open the slot still holds the queue object, so the null checks in the read
    // methods do not notice it. The caller has to act on the -1.
    if (slot->isOpen()) return 0;
    dprintfx(D_ALWAYS, "SPOOL ERROR: the %s queue cannot be opened: %s\n", what, slot->openError().c_str());
    return -1;
}

int ScheddSpool::createJobQueue() { return openQueue(job_queue, spool_dir, "job"); }
int ScheddSpool::createReservationQueue() { return openQueue(reservation_queue, spool_dir, "reservation"); }
int ScheddSpool::createFairShareQueue() { return openQueue(fairshare_queue, spool_dir, "fairshare"); }

// Key 123 with suffix "ickpt" and n 2 gives job000123.ickpt.2; with "jcf" and the default n of -1
// it gives job000123.jcf. Six digits are a minimum width, so key 1234567 is written in full.
// keyOfFile is the inverse and must change along with this format.
std::string ScheddSpool::jobFile(int key, const char* suffix, int n) const {
    char buf[64];
    if (n >= 0)
        snprintf(buf, sizeof buf, "job%06d.%s.%d", key, suffix, n);
    else
        snprintf(buf, sizeof buf, "job%06d.%s", key, suffix);
    return std::string(spool_dir.c_str()) + "/" + buf;
}

// --- Reading at start-up ------------------------------------------------------

int ScheddSpool::jobFromSpool(Job* job) {
    // The rest of the recovery works on RkJob, so a record of another type is dropped here. The
    // return is 0 in that case too: such a record is logged, not reported to the scan as a
    // failure.
    RkJob* rj = dynamic_cast<RkJob*>(job);
    if (rj == nullptr) {
        dprintfx(D_ALWAYS, "SPOOL ERROR: job %s read from the spool is not a schedd job; discarded.\n", job->id().c_str());
        Element::discard(job);
        return 0;
    }
    // This reference belongs to spool_list. readJobQueue gives it back once the job has been
    // recovered, or the destructor does if the list was never worked off.
    rj->get_ref("RkDaemon::jobFromSpool");
    spool_list.push_back(rj);
    return 0;
}

int ScheddSpool::jobFromOldSpool(Job* job) {
    job->get_ref("RkDaemon::jobFromOldSpool");
    if (job_queue->store(*job) < 0)
        dprintfx(D_ALWAYS,
                 "Unable to store job %s from previous spool into the current job spool. The job must be "
                 "discarded.\n",
                 job->id().c_str());
    // Stored or not, this copy goes: the normal scan reads the stored one.
    job->rel_ref("RkDaemon::jobFromOldSpool");
    return 0;
}

// Reading a queue that was never created is a spool that cannot be read.
int ScheddSpool::notCreated(const char* what) {
    // d.exit only asks for the exit and control comes back, so the code is also returned for the
    // caller to stop on.
    dprintfx(D_ALWAYS, "SPOOL ERROR: the %s queue was not created. This process will exit now.\n", what);
    d.exit(SpoolReadExit);
    return SpoolReadExit;
}

// The order matters: migrate the old spool, scan the current one, delete ownerless files, recover
// each job, and requeue the steps only when all jobs are in the trees.
int ScheddSpool::readJobQueue() {
    if (job_queue == nullptr) return notCreated("job");
    dprintfx(D_COMMAND, "Reading job queue\n");
    // Jobs left from an earlier read are released, so a second call does not recover them twice.
    for (RkJob* j : spool_list) j->rel_ref("RkDaemon::readJobQueue");
    spool_list.clear();
    OldSpoolFile old(std::string(spool_dir.c_str()) + "/" + JobQueue::OldSpoolName);
    if (old.exists()) {
        dprintfx(D_ALWAYS,
                 "A job spool from a previous version of Quarvel has been found. Migrating data to the new "
                 "spool format.\n");
        // Stays -1 unless the migration finds a next identifier. The counter is set to one less
        // than the value found: 501 leads to setNextID(500), while 0 or -1 leaves it untouched.
        int next = -1;
        const int rc = job_queue->scan_old_spool([this](Job* j) { return jobFromOldSpool(j); }, next);
        if (rc < 0) dprintfx(D_ALWAYS, "SPOOL ERROR: Not all Job data could be migrated from the previous spool.\n");
        // An old spool without a next identifier leaves the counter alone.
        if (next > 0) job_queue->setNextID(next - 1);
        // What could not be migrated stays beside the spool for the administrator.
        if (rc < 0)
            old.renameAside();
        else
            old.unlinkFiles();
    }
    // Runs after the migration, because the migrated jobs reach spool_list only through this scan.
    if (job_queue->scan([this](Job* j) { return jobFromSpool(j); }) == -1) {
        dprintfx(D_ALWAYS,
                 "SPOOL ERROR: failed to read job data from spool due to spool error. This process will exit "
                 "now.\n");
        d.exit(SpoolReadExit);
        // Leaving here also skips the file clean-up. After a failed scan spool_list may be
        // incomplete, and files of jobs that were not read would look ownerless and be deleted.
        return SpoolReadExit;
    }
    if (removeJobFilesFromSpool() != 0)
        dprintfx(D_FULLDEBUG, "%s: Error during recovery processing of jcf and executable files.\n",
                 "int RkDaemon::readJobQueue()");
    // Taken before the loop, which empties the list; the message below would otherwise report 0.
    const int count = static_cast<int>(spool_list.size());
    while (!spool_list.empty()) {
        RkJob* j = spool_list.front();
        // The job leaves the list first, but the list's reference is kept until doScanQueueJob is
        // done, so the job cannot vanish during its own recovery.
        spool_list.pop_front();
        doScanQueueJob(j);
        j->rel_ref("RkDaemon::readJobQueue");
    }
    dprintfx(D_SPOOL, "%s: Job Queue scanned -- Job count = %d\n", "int RkDaemon::readJobQueue()", count);
    dprintfx(D_COMMAND, "Done reading job queue\n");
    d.requeueAllSteps();
    dprintfx(D_COMMAND, "Done requeuing all steps\n");
    return 0;
}

// Runs as the scan callback with reservation_tree_lock already held exclusively by
// readReservationQueue. It must not take that lock itself, as a shared_mutex is not recursive.
int ScheddSpool::reservationFromSpool(Reservation* r) {
    const std::string id(r->id().c_str());
    // The first record with an id wins; a later duplicate is discarded without a message and does
    // not fail the scan.
    if (reservation_tree.count(id) != 0) {
        Element::discard(r);
        return 0;
    }
    r->get_ref("static int RkDaemon::reservationFromSpool(Reservation*)");
    reservation_tree.emplace(id, r);
    dprintfx(D_QUEUE | D_RESERVATION,
             "RES: RkDaemon::reservationFromSpool: Reservation %s has been added to "
             "globalScheddReservationTreePath(size=%d).\n",
             id.c_str(), static_cast<int>(reservation_tree.size()));
    return 0;
}

int ScheddSpool::reservationFromOldSpool(Reservation* r) {
    r->get_ref("RkDaemon::reservationFromOldSpool");
    if (reservation_queue->store(*r) < 0)
        dprintfx(D_ALWAYS,
                 "Unable to store reservation %s from previous spool into the current reservation spool. The "
                 "reservation must be discarded.\n",
                 r->id().c_str());
    r->rel_ref("RkDaemon::reservationFromOldSpool");
    return 0;
}

// Follows the same steps as readJobQueue. The migration needs no tree lock, because its callback
// only stores into the queue; the tree is filled by the scan further down.
int ScheddSpool::readReservationQueue() {
    if (reservation_queue == nullptr) return notCreated("reservation");
    OldSpoolFile old(std::string(spool_dir.c_str()) + "/" + ReservationQueue::OldSpoolName);
    if (old.exists()) {
        dprintfx(D_ALWAYS,
                 "A reservation spool from a previous version of Quarvel has been found. Migrating data to the "
                 "new spool format.\n");
        int next = -1;
        const int rc =
            reservation_queue->scan_old_spool([this](Reservation* r) { return reservationFromOldSpool(r); }, next);
        if (rc < 0) dprintfx(D_ALWAYS, "SPOOL ERROR: Not all Reservation data could be migrated from the previous spool.\n");
        if (next > 0) reservation_queue->setNextID(next - 1);
        if (rc < 0)
            old.renameAside();
        else
            old.unlinkFiles();
    }
    dprintfx(D_RESERVATION, "RES: Calling RkDaemon::readReservationQueue\n");
    int rc;
    {
        // The lock covers the scan alone and is released before the error path logs and asks the
        // daemon to exit.
        std::unique_lock<std::shared_mutex> g(reservation_tree_lock);
        rc = reservation_queue->scan([this](Reservation* r) { return reservationFromSpool(r); });
    }
    if (rc == -1) {
        dprintfx(D_ALWAYS,
                 "SPOOL ERROR: failed to read reservation data from spool due to spool eror. \nThis process will "
                 "exit now.\n");
        d.exit(SpoolReadExit);
        return SpoolReadExit;
    }
    dprintfx(D_SPOOL | D_RESERVATION, "RES: %s: Reservation Queue scanned\n", "int RkDaemon::readReservationQueue()");
    return 0;
}

// Unlike jobs and reservations, this data is not reference counted here: the callback owns the
// object and deletes it, stored or not. The delete has to come last because the message still uses
// the name. The table argument is ignored.
int ScheddSpool::fairsharedataFromOldSpool(FairShareData* data, FairShareHashtable*) {
    if (fairshare_queue->store(*data) < 0)
        dprintfx(D_ALWAYS,
                 "Unable to store FairShareData %s from previous spool into the current fairshare spool. The "
                 "FairShareData must be discarded.\n",
                 data->name().c_str());
    delete data;
    return 0;
}

int ScheddSpool::readFairShareQueue() {
    if (fairshare_queue == nullptr) return notCreated("fairshare");
    OldSpoolFile old(std::string(spool_dir.c_str()) + "/" + FairShareQueue::OldSpoolName);
    if (old.exists()) {
        dprintfx(D_ALWAYS,
                 "A fairshare spool from a previous version of Quarvel has been found. Migrating data to the new "
                 "spool format.\n");
        int next = -1;
        const int rc = fairshare_queue->scan_old_spool(
            [this](FairShareData* f, FairShareHashtable* t) { return fairsharedataFromOldSpool(f, t); },
            &fairShareTable(), next);
        if (rc < 0)
            dprintfx(D_ALWAYS, "SPOOL ERROR: Not all FairShareData objects could be migrated from the previous spool.\n");
        if (next > 0) fairshare_queue->setNextID(next - 1);
        if (rc < 0)
            old.renameAside();
        else
            old.unlinkFiles();
    }
    // The table must know its queue before readFairShareQueue, which is given no queue and reads
    // from the one set here.
    fairShareTable().setFairShareQueue(fairshare_queue.get());
    // The casts keep only the low 32 bits, so on a 64-bit platform the logged values are not
    // complete addresses.
    dprintfx(D_FAIRSHARE, "FAIRSHARE: fairShareQueue = %x, &fairShareQueue = %x\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(fairshare_queue.get())),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(&fairshare_queue)));
    // This call reports success as true, unlike the scans of the other two queues, which report
    // failure as -1.
    if (!fairShareTable().readFairShareQueue()) {
        dprintfx(D_ALWAYS,
                 "SPOOL ERROR: failed to read fairshare data from spool due to spool error. This process will exit "
                 "now.\n");
        d.exit(SpoolReadExit);
        return SpoolReadExit;
    }
    return 0;
}

// --- Leftover job files -------------------------------------------------------

int ScheddSpool::keyOfFile(const char* base) {
    // The text before the first ".", less its j, o and b letters up front;
    // its first run of other characters is the key.
    std::string head(base);
    // For job000123.ickpt.2 the head is job000123, the run is 000123 and the key is 123. Without a
    // dot the whole name is the head.
    head = head.substr(0, head.find('.'));
    size_t i = head.find_first_not_of("job");
    // A name made up only of those letters yields 0, and so does a run without leading digits,
    // since atoi then returns 0: jobnotes.txt has the run "n" and gets key 0. Callers cannot tell
    // this from a real key 0.
    if (i == std::string::npos) return 0;
    const size_t end = head.find_first_of("job", i);
    const std::string run = head.substr(i, end == std::string::npos ? std::string::npos : end - i);
    return std::atoi(run.c_str());
}

// Must run while spool_list still holds every job that was read, since the list is the only source
// of the keys to keep. With an empty list, every "job*" file not exempted below would be deleted.
int ScheddSpool::removeJobFilesFromSpool() {
    static const char* const fn = "int RkDaemon::removeJobFilesFromSpool()";
    std::set<int> keys;
    for (RkJob* j : spool_list) keys.insert(j->queueKey());
    removeJobFilesFromQueue(keys);
    const std::string pattern = std::string(spool_dir.c_str()) + "/job*";
    glob_t g;
    // Zeroed so that globfree can be called on each path, including those where glob found nothing
    // or failed.
    std::memset(&g, 0, sizeof g);
    const int rc = glob(pattern.c_str(), 0, nullptr, &g);
    if (rc == GLOB_NOMATCH || (rc == 0 && g.gl_pathc == 0)) {
        dprintfx(D_FULLDEBUG | D_MULTICLUSTER, "%s: No job files were found in the %s directory.\n", fn, spool_dir.c_str());
        globfree(&g);
        return 0;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: glob system call failed. glob_rc=%d\n", fn, rc);
        globfree(&g);
        return -1;
    }
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        const char* path = g.gl_pathv[i];
        const char* slash = std::strrchr(path, '/');
        const char* base = slash != nullptr ? slash + 1 : path;
        if (std::strlen(base) >= 10240) continue;
        // These two match the "job*" pattern but give key 0, so the ownership test would delete
        // them. Any other file kept in this directory under a name starting with "job" needs a
        // similar exemption.
        if (std::strcmp(base, "job_queue.dir") == 0 || std::strcmp(base, "job_queue.pag") == 0) continue;
        dprintfx(D_FULLDEBUG, "%s: Processing file %s \n", fn, base);
        // An executable still under its temporary name was being received
        // when the schedd stopped: nothing will finish it, whoever owns it.
        const size_t len = std::strlen(base);
        // Tested before ownership, so job000123.ickpt.0.tmp goes even when job 123 exists. The
        // length check keeps the pointer to the last four characters inside the string.
        if (std::strstr(base, ".ickpt.") != nullptr && len > 4 && std::strcmp(base + len - 4, ".tmp") == 0) {
            dprintfx(D_FULLDEBUG, "%s: Removing temporary executable %s of an arrival that did not finish.\n", fn, path);
            ::unlink(path);
            continue;
        }
        // Only the key decides: for a job that was read, its files stay whatever their suffix or
        // step number.
        if (keys.count(keyOfFile(base)) != 0) continue;
        dprintfx(D_FULLDEBUG, "%s: Found job file that isn't owned by a current job, removing file %s.\n", fn, path);
        ::unlink(path);
    }
    globfree(&g);
    return 0;
}

// Does for files kept inside the job queue what the caller does for the directory, using the same
// keys and the same keyOfFile rule. The messages carry the caller's name.
void ScheddSpool::removeJobFilesFromQueue(const std::set<int>& keys) {
    static const char* const fn = "int RkDaemon::removeJobFilesFromSpool()";
    if (job_queue == nullptr) return;
    // Executables whose job's removal was committed without them.
    job_queue->scanFileNames(
        [&](const std::string& name) {
            if (keys.count(keyOfFile(name.c_str())) != 0) return;
            dprintfx(D_FULLDEBUG, "%s: Found job file that isn't owned by a current job, removing file %s.\n", fn,
                     name.c_str());
            job_queue->deleteFile(name, "JobQueue::removeExecutable");
        },
        "JobQueue::scanExecutables");
}

// --- Recovery of one job -----------------------------------------------------

void ScheddSpool::doScanQueueJob(RkJob* job) {
    // Comes first because the findStep calls below look the steps up in the daemon's trees, and a
    // step that is not found is skipped.
    d.insertJob(job, 1);
    JobStep::cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s != nullptr; s = job->getNextJobStep(cur)) {
        RkStep* step = dynamic_cast<RkStep*>(s);
        if (step == nullptr) continue;
        if (step->dispatched() != 0)
            dprintfx(D_DAEMON, "doScanQueue: Step %s was dispatched at %s.\n", step->id().c_str(),
                     localTime(step->dispatched()).c_str());
        // The step comes back with a reference, which rel_stepRef at the end of the loop body
        // returns. Both early continues lie before the Lock, so neither leaves a lock or a
        // reference behind.
        ScheddStep* ss = d.findStep(step->id(), "doScanQueueStep");
        if (ss == nullptr) continue;
        ss->Lock("doScanQueueStep");
        const Status::state_code machState = step->establishMachineState();
        const bool pendingFailure = step->getStepVars().flagIsSet(STEPVARS_FLAG_PENDING_MACHFAILURE);
        QvMachine* downMachine = nullptr;
        // With a pending machine failure only the first machine marked down is remembered and no
        // idle machine is requeued. Without one, the step is requeued on each idle machine that is
        // a ScheddMachine.
        for (int i = 0; i < ss->machineCount(); ++i) {
            QvMachine* m = ss->getQvMachine(i);
            Status* st = m != nullptr ? step->machineStatus(*m) : nullptr;
            if (st == nullptr) continue;
            if (pendingFailure) {
                if (downMachine == nullptr && st->state() == Status::STATE_MACHINE_DOWN) downMachine = m;
            } else if (st->state() == Status::STATE_IDLE) {
                if (ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m)) ss->requeueStep(sm, st, machState);
            }
        }
        dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", step->id().c_str(), step->stateName());
        // If the failure flag is set but no machine is marked down, the flag stays and the step is
        // handled by its state in the else branch.
        if (downMachine != nullptr) {
            StepVars& vars = step->getStepVars();
            // Clears this one bit and keeps the others: 32769 becomes 1.
            vars.flags(vars.flags() & ~STEPVARS_FLAG_PENDING_MACHFAILURE);
            // A second reference for the new thread, taken before the start because the loop's own
            // reference may be gone before the thread runs. Only when the start fails is it given
            // back here.
            ss->get_stepRef("doScanQueueJob");
            ThreadAttrs attrs;
            const int rc = Thread::start(attrs, &RkDaemon::startJobStatusCommand, ss, downMachine, 0,
                                         "startJobStatusCommand");
            if (rc < 0) {
                dprintfx(D_ALWAYS, "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
                         step->id().c_str(), rc);
                ss->rel_stepRef("doScanQueueJob");
            } else {
                dprintfx(D_DAEMON, "doScanQueueJob: Thread TI-%d successfully started to perform jobStatusCommand.\n",
                         rc);
            }
        } else {
            // Steps in an active state are verified, and migrating ones resume their migration. A
            // completed or removed step that still has machines gets a command sent to them. A
            // step in any other state is left as it is.
            const Step::state_code state = step->state();
            if (activeState(state)) {
                d.verifyJobStatus(ss);
            } else if (state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED) {
                if (ss->machineCount() > 0) {
                    // One group: the step's startds (the per-cluster grouping
                    // comes with the multicluster work).
                    Vector<string> nodes;
                    // Writing at index size() appends, so a null machine is skipped without
                    // leaving a gap in the list.
                    for (int i = 0; i < ss->machineCount(); ++i)
                        if (QvMachine* m = ss->getQvMachine(i)) nodes[nodes.size()] = m->name();
                    string id = step->id();
                    d.sendHierJobCmd(id, 17, nodes, nullptr, step->dispatched(), nullptr);
                }
            } else if (state == Step::STATE_MIGRATE_PENDING || state == Step::STATE_MIGRATE_RUNNING ||
                       state == Step::STATE_MIGRATE_PAUSED || state == Step::STATE_MIGRATE_TERMINATING) {
                step->recoverMigration(ss);
            }
        }
        // Unlocked before the reference is released, since the release may be the last one and the
        // lock is part of the step.
        ss->UnLock("RkDaemon::doScanQueueStep");
        ss->rel_stepRef("doScanQueueStep");
    }
}

// Switching on only sets the flag. Switching off also terminates every job noted so far, so it
// belongs after the walk that requeues the steps.
void ScheddSpool::recovering(bool on) {
    recovering_ = on;
    if (on) return;
    std::vector<Job*> jobs;
    // The list is emptied before the loop, so a deferTermination call made during a termination
    // adds to a fresh list and does not disturb this iteration.
    jobs.swap(deferred);
    for (Job* j : jobs) {
        // The least termination: the job's spool files, its queue row and
        // its place in the trees.
        dprintfx(D_DAEMON, "TERMINATE_JOB: Job %s is terminating.\n", j->id().c_str());
        // The files go first: clearSpoolDirectory needs the steps still in the trees, and the
        // queue copies it marks are removed with the commit of the job's own removal. The deferred
        // reference is dropped last, as it keeps the job alive through deleteJob.
        clearSpoolDirectory(j, 1);
        if (job_queue != nullptr) job_queue->terminate(*j);
        d.deleteJob(j);
        j->rel_ref("ScheddSpool::recovering");
    }
}

// Duplicates are not checked, so a job must be noted only once per recovery; a second entry would
// terminate it again.
void ScheddSpool::deferTermination(Job* job) {
    if (job == nullptr) return;
    job->get_ref("ScheddSpool::deferTermination");
    deferred.push_back(job);
}

// --- A job's files ------------------------------------------------------------

void ScheddSpool::clearSpoolDirectory(Job* job, int to_be_removed, bool treeHeld) {
    (void)to_be_removed;  // recurring jobs, which keep their files, come with the lifecycle
    // The files are named by key and step position. The position n also advances for a step that
    // is not found, so the later steps still match their own files.
    const int key = job->queueKey();
    int n = 0;
    JobStep::cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s != nullptr; s = job->getNextJobStep(cur), ++n) {
        static const char* const label = "void RkDaemon::clearSpoolDirectory(Job*, int)";
        // doFindStep is the lookup for a caller that already holds the tree lock. Either lookup
        // returns a reference, released at the end of the loop body.
        ScheddStep* ss = treeHeld ? d.doFindStep(s->id(), label) : d.findStep(s->id(), label);
        if (ss == nullptr) continue;
        // Held across both the checks and the removals, so the executable does not change in
        // between for others that take the same lock.
        s->executableLock("void RkDaemon::clearSpoolDirectory(Job*, int)");
        const std::string ckpt = jobFile(key, "ckpt", n);
        if (exists(ckpt)) {
            dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n", job->id().c_str(), n, ckpt.c_str());
            ::unlink(ckpt.c_str());
        }
        // An executable can exist as a file, as an entry in the job queue or as both, so each
        // place is checked and cleared separately. The command file below is treated the same way,
        // once per job.
        const std::string exe = jobFile(key, "ickpt", n);
        const bool file = exists(exe);
        const bool queued = job_queue != nullptr && job_queue->hasExecutable(key, n) == 1;
        if (file || queued) {
            dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n", job->id().c_str(), n, exe.c_str());
            if (file) ::unlink(exe.c_str());
            // The queue's copy goes with the next commit (the job's own removal).
            if (queued) job_queue->removeExecutable(key, n);
        }
        s->executableUnLock("void RkDaemon::clearSpoolDirectory(Job*, int)");
        ss->rel_stepRef("void RkDaemon::clearSpoolDirectory(Job*, int)");
    }
    const std::string jcf = jobFile(key, "jcf");
    const bool file = exists(jcf);
    const std::string queuedJcf = JobQueue::commandFileName(key);
    const bool queued = job_queue != nullptr && job_queue->hasFile(queuedJcf, "JobQueue::commandFile") == 1;
    if (file || queued) {
        dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", job->id().c_str(), jcf.c_str());
        if (file) ::unlink(jcf.c_str());
        if (queued) job_queue->deleteFileDeferred(queuedJcf, "JobQueue::removeCommandFile");
    }
}

// The in-memory step really takes on the given state while it is written and gets its former state
// back afterwards, also when the write failed. Code reading the step in between sees the temporary
// state.
void ScheddSpool::storeCompleteStepStatus(Step* step, Step::state_code state) {
    const Step::state_code current = step->state();
    const bool change = state != current;
    if (change) {
        dprintfx(D_FULLDEBUG, "QV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(),
                 Step::stateName(step->lastState()), Step::stateName(current), Step::stateName(state));
        step->state(state);
    }
    // Without a queue the comma expression sets errno and yields -1, so this case shares the error
    // message below.
    const int rc = job_queue != nullptr ? job_queue->update(*step) : (errno = ENOENT, -1);
    if (rc < 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int e = errno;
        dprintfx(D_ALWAYS, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n", step->id().c_str(), e,
                 std::strerror(e));
    }
    if (change) {
        dprintfx(D_FULLDEBUG, "QV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(),
                 Step::stateName(step->lastState()), Step::stateName(step->state()), Step::stateName(current));
        step->state(current);
    }
}

// --- Spool failure ------------------------------------------------------------

bool ScheddSpool::spoolWritable() const { return ::access(spool_dir.c_str(), W_OK) == 0; }

// A shared lock is enough for reading; setSpoolError and checkSpool take it exclusively to change
// the flag.
bool ScheddSpool::spoolError() {
    std::shared_lock<std::shared_mutex> g(spoolErrorLock);
    return spool_error;
}

// The queue created here goes into the same field as one given through localQueue, so it is
// replaced and released in the same way.
void ScheddSpool::queueLocal(OutboundTransAction* t) {
    if (local_queue == nullptr) local_queue = new MachineQueue();
    local_queue->enQueue(t, nullptr);
}

// One failed access does not drain the schedd by itself: the directory must also be unwritable. A
// null function name is accepted and printed as empty text.
void ScheddSpool::setSpoolError(const char* function) {
    dprintfx(D_ALWAYS, "DrainSchedd: spool access function %s failed, the spool filesytem is not available now.\n",
             function != nullptr ? function : "");
    // The daemon's state is read before spoolErrorLock is taken, which keeps that lock a leaf.
    const ScheddState state = d.scheddState();
    if (state == scheddDrained || state == scheddDraining) {
        dprintfx(D_FULLDEBUG, "DrainSchedd: This Quarv_schedd has been drained already.\n");
        return;
    }
    // The decision is made under the lock and carried out after it, so neither mail nor queue work
    // runs while it is held.
    enum { Busy, Writable, Drain } outcome;
    {
        std::unique_lock<std::shared_mutex> g(spoolErrorLock);
        if (spool_error) {
            outcome = Busy;
        } else if (spoolWritable()) {
            outcome = Writable;
        } else {
            // Test and set happen under one exclusive lock, so of several threads failing at once
            // a single one gets Drain and sends the mail; the others find the flag set and get
            // Busy.
            spool_error = true;
            outcome = Drain;
        }
    }
    switch (outcome) {
        case Busy:
            dprintfx(D_FULLDEBUG, "DrainSchedd: This Quarv_schedd is being drained now.\n");
            break;
        case Writable:
            dprintfx(D_ALWAYS, "DrainSchedd: access for spool directory successful. The Schedd will not be drained.\n");
            break;
        case Drain:
            sendSpoolFailureMail(function);
            queueLocal(new DrainLocalScheddCommand(&d));
            dprintfx(D_ALWAYS, "DrainSchedd: This Quarv_schedd will be drained now.\n");
            break;
    }
}

// Does nothing unless setSpoolError has set the flag. While the directory stays unwritable the
// flag is kept, and a later call tries again.
void ScheddSpool::checkSpool() {
    static const char* const fn = "static void RkDaemon::checkSpool()";
    dprintfx(D_FULLDEBUG, "%s: Entered.\n", fn);
    bool recovered = false;
    {
        std::unique_lock<std::shared_mutex> g(spoolErrorLock);
        if (spool_error) {
            dprintfx(D_FULLDEBUG, "CheckSpool: The schedd hit spool failure issue, check if spool can be recovered.\n");
            if (spoolWritable()) {
                // Cleared under the lock, so one recovery is announced by one caller only. From
                // here on a new failure can start another drain.
                spool_error = false;
                recovered = true;
            }
        } else {
            dprintfx(D_FULLDEBUG, "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n");
        }
    }
    // Mail and queue work wait until the lock is released: it is a leaf.
    if (!recovered) return;
    dprintfx(D_ALWAYS, "ResumeSchedd: the spool file system has been recovered now.\n");
    sendSpoolRecoveryMail();
    // The recovery mail goes out in any case, but the resume is queued only if the schedd is
    // drained or draining and the drain did not come from an administrator.
    const ScheddState state = d.scheddState();
    if ((state == scheddDrained || state == scheddDraining) && !drained_before_spool_error)
        queueLocal(new ResumeLocalScheddCommand(&d));
}

// Each name is followed by a blank, the last one too: "x" and "y" give "x y ". Without
// administrators the result is empty.
std::string ScheddSpool::recipients() const {
    std::string r;
    for (const std::string& a : admins) r += a + " ";
    return r;
}

void ScheddSpool::sendSpoolFailureMail(const char* function) {
    dprintfx(D_ALWAYS, "%s: Send Quarvel Problem email to Quarvel admin.\n", "static void RkDaemon::sendSpoolFailureMail(const char*)");
    string subject, line1, line2;
    dprintfToBuf(subject, 0x82, 22, 32, "Quarvel Problem\n");
    // The numbered conversions refer to argument positions, so inserting an argument means
    // renumbering those after it.
    dprintfToBuf(line1, 0x82, 31, 54,
                 "%1$s: 2539-780 An error occurred in the function %2$s on %3$s while attempting to read or update "
                 "the file %4$s in the spool directory %5$s.\n",
                 dprintf_command(), function != nullptr ? function : "", machine_name.c_str(), "", spool_dir.c_str());
    dprintfToBuf(line2, 0x82, 22, 54,
                 "Cannot access the Quarvel spool file system, %1$s, on machine %2$s. The Quarv_schedd daemon will be "
                 "drained on the machine.\n\n",
                 spool_dir.c_str(), machine_name.c_str());
    LocalMailer mail;
    mail.initialize(string(recipients().c_str()), string(""), subject);
    // The finished text is passed as an argument to "%s", not as the format, so a percent sign in
    // a path or name is not taken for a conversion. The same text is also logged.
    mail.append_line("%s", line1.c_str());
    dprintfx(D_ALWAYS, "%s\n", line1.c_str());
    mail.append_line("%s", line2.c_str());
    dprintfx(D_ALWAYS, "%s\n", line2.c_str());
    mail.send();
}

// Called by checkSpool after the lock is released and before it is known whether a resume will be
// queued.
void ScheddSpool::sendSpoolRecoveryMail() {
    dprintfx(D_ALWAYS, "%s: Send Quarvel Recovery email to Quarvel admin.\n", "static void RkDaemon::sendSpoolRecoveryMail()");
    string subject, line;
    dprintfToBuf(subject, 0x82, 22, 53, "Quarvel Recovery\n");
    dprintfToBuf(line, 0x82, 22, 55,
                 "The Quarvel spool file system, %1$s, on machine %2$s can be accessed again. This Quarv_schedd daemon "
                 "will be resumed.\n\n",
                 spool_dir.c_str(), machine_name.c_str());
    LocalMailer mail;
    mail.initialize(string(recipients().c_str()), string(""), subject);
    mail.append_line("%s", line.c_str());
    dprintfx(D_ALWAYS, "%s\n", line.c_str());
    mail.send();
}

// Dereferences the daemon's pointer unchecked, so the table must exist before readFairShareQueue
// and until this object's destructor has run.
FairShareHashtable& ScheddSpool::fairShareTable() { return *d.globalScheddFairShareHashtable(); }
