/*
 * Takes in jobs from submitters, answers job queries and passes job updates to the central
 * manager's queue. An arriving job is decoded, checked, inserted in the trees and answered once; a
 * batch job then sends its executables and perhaps its command file, and is stored before the
 * second answer. Credentials, the negotiator and the scheduler event follow after that. Queries
 * collect references to jobs under the tree lock and send them without it. The spool keys handed
 * out, the job-update queue and its central manager are state shared between threads under the
 * submit object's lock_.
 */
#include "schedd/EnergyMsg.h"
#include "schedd/ScheddSubmit.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/common/CmdAuthentication.h"
#include "api/common/QueryParms.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/InboundTransAction.h"
#include "fwork/LocalMailer.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "fwork/NetFile.h"
#include "fwork/OutboundTransAction.h"
#include "job/AddJobRmEvent.h"
#include "queue/JobQueue.h"
#include "queue/ReservationQueue.h"
#include "schedd/JobArrivedOutboundTransaction.h"
#include "schedd/QueryInboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddSpool.h"
#include "schedd/ScheddStep.h"
#include "sdo/IntegerElement.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/HostName.h"
#include "util/Printer.h"
#include "util/dprintf.h"

namespace {

// A step that runs under the retired partition manager.
constexpr int WENDREL = 4;
// The boundary itself is refused: version 229 is turned away, 230 goes on to the later checks.
constexpr int WendrelLastRefusedVersion = 229;
// From this version on, a flag after the executables says whether a command file follows; from a
// submitter of version 99 nothing more is read there.
constexpr int JcfFlagFirstVersion = 100;
constexpr int NotRunExitStatus = 1002;
constexpr RouteFlag_t QueryRoute = 0x2100001f;
constexpr RouteFlag_t AllJobsRoute = 0x23000019;
// The value of the element that closes a query's answer. sendAllJobs sends its list without it.
constexpr int EndingIntegerValue = 9;

// The null cursor makes the walk begin at the first step. A caller must be ready for a null
// result.
Step* firstStep(Job* job) {
    JobStep::cursor_t c = nullptr;
    return job->getFirstJobStep(c);
}

std::string jobOfStep(const std::string& stepId) {
    // Host names hold dots: only the last one ends the job id.
    const std::string::size_type dot = stepId.rfind('.');
    // From h.dom.12.3 the last dot leaves h.dom.12, where the first one would leave just h. An id
    // without a dot comes back whole.
    return dot == std::string::npos ? stepId : stepId.substr(0, dot);
}

// The control token let go for a scope and taken back at its end, when the
// scope's own locks are released again.
class ControlLetGo {
public:
    // A thread that does not hold the token neither gives it up nor takes it back, so the guard
    // may also be used there. Declare it before the lock guards of its scope: locals are destroyed
    // in reverse order, so the wait for the token then comes after those locks are free.
    ControlLetGo() : held_(Thread::hasControl()) {
        if (held_) Thread::loseControl();
    }
    ~ControlLetGo() {
        if (held_) Thread::gainControl();
    }
    // A copy would take the token back a second time.
    ControlLetGo(const ControlLetGo&) = delete;
    ControlLetGo& operator=(const ControlLetGo&) = delete;

private:
    bool held_;
};

// Gives back one reference for each entry, so whoever fills the list must have one for each. The
// list is emptied because a release may have freed the job its entry points to.
void releaseJobs(std::vector<ScheddJob*>& jobs, const char* fn) {
    for (ScheddJob* sj : jobs) sj->rel_jobRef(fn);
    jobs.clear();
}

}  // namespace

// Swapping in nulls gives back the references held on the queue and on the central manager.
ScheddSubmit::~ScheddSubmit() { jobUpdateQueue(nullptr, nullptr); }

void ScheddSubmit::keyHandedOut(int key) {
    std::lock_guard<std::mutex> g(lock_);
    handed_out_.insert(key);
}

// Looking up and erasing are one step under lock_: of two arrivals that name the same key one gets
// true and the other false. A key that was not handed out gives false too.
bool ScheddSubmit::takeKey(int key) {
    std::lock_guard<std::mutex> g(lock_);
    return handed_out_.erase(key) == 1;
}

// Replaces the queue and its central manager as a pair. The new references are taken before the
// old ones are given back, so setting the same queue again cannot free it on the way.
void ScheddSubmit::jobUpdateQueue(MachineQueue* q, Machine* cm) {
    if (q) q->get_ref(nullptr);
    if (cm) cm->get_ref(nullptr);
    MachineQueue* old;
    Machine* oldCm;
    {
        std::lock_guard<std::mutex> g(lock_);
        old = job_update_queue_;
        oldCm = cm_;
        job_update_queue_ = q;
        cm_ = cm;
    }
    // Released after lock_ is free: a last release may run a destructor, and other threads should
    // not wait on that.
    if (old) old->rel_ref(nullptr);
    if (oldCm) oldCm->rel_ref(nullptr);
}

// The reference is taken under lock_, so a swap cannot free the queue before the caller has it.
// The caller releases it; null means that no queue is set.
MachineQueue* ScheddSubmit::takeJobUpdateQueue() {
    std::lock_guard<std::mutex> g(lock_);
    if (job_update_queue_) job_update_queue_->get_ref(nullptr);
    return job_update_queue_;
}

// Both pointers are read under one lock, so a transaction gets the manager that belongs to its
// queue. The references keep the two alive during enQueue, which runs without the lock. Returns 1
// when the transaction was queued and 0 when no queue is set.
int ScheddSubmit::queueJobUpdate(OutboundTransAction* t) {
    MachineQueue* q;
    Machine* cm;
    {
        std::lock_guard<std::mutex> g(lock_);
        q = job_update_queue_;
        cm = cm_;
        if (q) q->get_ref(nullptr);
        if (cm) cm->get_ref(nullptr);
    }
    if (q == nullptr) {
        // Balanced: a transaction its sender still holds survives.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 0;
    }
    q->enQueue(t, cm);
    q->rel_ref(nullptr);
    if (cm) cm->rel_ref(nullptr);
    return 1;
}

// Matches the same object or an equal name, so a second Machine object for the central manager's
// host is recognised too. The names are compared under lock_, as a swap could otherwise free cm_
// meanwhile. While no central manager is set the answer is false.
bool ScheddSubmit::isCentralManager(Machine* m) {
    std::lock_guard<std::mutex> g(lock_);
    return m != nullptr && cm_ != nullptr && (m == cm_ || nameCompare(m->name(), cm_->name()) == 0);
}

// Test and increment are one step: the call that finds the count at 0 gets true, those that find
// 1, 2 and so on get false. putJobOnUserHold relies on it to mail the administrators for the first
// failure and not for each job.
bool ScheddSubmit::firstCredentialFailure() {
    std::lock_guard<std::mutex> g(lock_);
    return delegated_dce_cred_failure++ == 0;
}

// RkDaemon's entry points of job arrival, queries and replies.

ScheddSubmit* RkDaemon::newSubmit(RkDaemon& d) { return new ScheddSubmit(d); }

ScheddSubmit& RkDaemon::submit() { return *submit_; }

string RkDaemon::scheddHostName() { return HostResolver::localName(); }

// The tree lock is held exclusively around getNextID, so two callers cannot draw the same number.
// A result of -1 covers both a missing queue and a queue that gave -1.
int RkDaemon::createCluster() {
    JobQueue* q = spool().jobQueue();
    int id = -1;
    if (q != nullptr) {
        std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
        id = q->getNextID();
    }
    if (id == -1) dprintfx(D_ALWAYS, "Error: jobQueue return -1 as the next Job ID.\n");
    return id;
}

// Works as createCluster does, but under the lock of the reservation tree, so it does not hold up
// users of the job trees.
int RkDaemon::createRid() {
    ReservationQueue* q = spool().reservationQueue();
    int id = -1;
    if (q != nullptr) {
        std::unique_lock<std::shared_mutex> g(spool().reservationTreeLock());
        id = q->getNextID();
    }
    if (id == -1) dprintfx(D_ALWAYS, "Error: reservationQueue return -1 as the next Reservation ID.\n");
    return id;
}

// The value is the answer for the peer; the result says whether it went out, 0 meaning that it did
// not. A refusal that was delivered is thus value 0 with a nonzero result.
int RkDaemon::send_ack(QvStream& s, int value) {
    s.encode();
    if (!s.route(value)) return 0;
    return s.endofrecord(1);
}

// Comes after the last job of a query, also when no job matched: the answer to such a query is
// this element alone.
int RkDaemon::sendEndingInteger(QvStream& s) {
    s.encode();
    IntegerElement* e = new IntegerElement(EndingIntegerValue);
    int rc = s.route(static_cast<Element*>(e));
    if (!rc) {
        dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
    } else {
        rc = s.endofrecord(1);
        if (!rc) dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
    }
    delete e;
    return rc;
}


void RkDaemon::jobUpdateQueue(MachineQueue* q, Machine* cm) { submit().jobUpdateQueue(q, cm); }

// The base class drains its part first and the job-update queue follows; unBlockNegotiator opens
// them in the same order. A job-update queue that is blocked already is not drained a second time.
void RkDaemon::drainNegotiator() {
    // The queues' senders may need the control token to finish what they
    // send: the drain does not hold it.
    const bool held = Thread::hasControl();
    if (held) Thread::loseControl();
    QvNetProcess::drainNegotiator();
    if (MachineQueue* q = submit().takeJobUpdateQueue()) {
        if (!q->blocked()) q->drainAndBlock();
        q->rel_ref(nullptr);
    }
    if (held) Thread::gainControl();
}

void RkDaemon::unBlockNegotiator() {
    QvNetProcess::unBlockNegotiator();
    MachineQueue* q = submit().takeJobUpdateQueue();
    if (q == nullptr) return;
    q->unBlockQueue();
    q->rel_ref(nullptr);
}

// Writes history records when do_accounting is 1 and accounting is on, then ends the job in the
// job queue and deletes it. With check_scheduler_id set, a job that names a scheduler other than
// our own may get its history records but is neither ended in the queue nor deleted, and the
// result is 0. Otherwise the result is the queue's, or 0 without a queue.
int RkDaemon::terminateJob(Job* job, int do_accounting, int check_scheduler_id) {
    static const char* const fn = "int RkDaemon::terminateJob(Job*, int, Boolean)";
    dprintfx(D_DAEMON, "TERMINATE_JOB: Job %s is terminating.\n", job->id().c_str());
    if (do_accounting == 1 && acctOn()) {
        JobStep::cursor_t c = nullptr;
        for (Step* s = job->getFirstJobStep(c); s != nullptr; s = job->getNextJobStep(c)) {
            ScheddStep* ss = findStep(s->id(), fn);
            if (ss == nullptr) continue;
            ss->Lock(fn);
            // One of the low two accounting bits is enough: values 1, 2 and 3 pass, 4 does not.
            // The test of acct_finished keeps a step whose accounting is done from getting another
            // record, and the step's lock covers both the test and the write.
            if ((s->getAcctingBits() & 0x3) != 0 && s->acct_finished() == 0) appendJobHistory(ss);
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
    }
    if (check_scheduler_id) {
        const string& id = job->schedulerId();
        if (id.length() > 0 && id != OwnSchedulerId) return 0;
    }
    int rc = 0;
    // The queue works from the job object, so this comes before deleteJob, which may give back the
    // last reference to it.
    if (JobQueue* q = spool().jobQueue()) rc = q->terminate(*job);
    deleteJob(job);
    return rc;
}



// The recipients are names separated by blanks. The text goes through "%s", so a percent sign in a
// job name is not taken for a format.
void RkDaemon::mailUsers(const std::string& recipients, const std::string& text) {
    LocalMailer m;
    m.initialize(string(recipients.c_str()), string(), string());
    m.append_line("%s", text.c_str());
    m.send();
}

namespace {

// Reads the first n bytes of fd. pread names its own offset, so it does not matter where receiving
// the file left the descriptor's position. A short read goes round again, while an end of file
// before n bytes is a failure. After a failure out has its full size but not all its bytes, so the
// callers clear or drop it.
bool readAllAt(int fd, std::string& out, int64_t n) {
    out.resize(static_cast<size_t>(n));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t r = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Copies n bytes in pieces of at most PieceSize: two and a half pieces take two full reads and a
// half one, or more when a read comes up short. An end of file before n is a failure.
bool copyAll(int from, int to, int64_t n) {
    std::vector<char> buf(NetFile::PieceSize);
    int64_t at = 0;
    while (at < n) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(n - at, static_cast<int64_t>(buf.size())));
        const ssize_t r = ::pread(from, buf.data(), want, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // A write may take less than it is offered: if it takes 60 of 100 bytes, off becomes 60
        // and the next round offers the other 40. The read offset moves on only when the whole
        // piece is written.
        for (ssize_t off = 0; off < r;) {
            const ssize_t w = ::write(to, buf.data() + off, static_cast<size_t>(r - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            off += w;
        }
        at += r;
    }
    return true;
}

}  // namespace

// Opens the spool file for a job's command file and hands its path back in name. The width pads
// but does not cut: key 42 gives job000042.jcf and key 1234567 gives job1234567.jcf. A file left
// under that name is emptied, a symbolic link there makes the open fail, and a failed open gives a
// negative result.
int RkDaemon::initReceiveSubmitUsersJCF(int key, string& name) {
    char buf[4096];
    snprintf(buf, sizeof buf, "%s/job%06d.jcf", spool().spoolDirectory().c_str(), key);
    dprintfx(D_MULTICLUSTER, "(MUSTER) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n", buf, key);
    name = buf;
    return ::open(buf, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
}

// Takes the submitter's command file off the stream. With inQueue its bytes go into that string,
// to be stored with the job; with null, as for a remote job, they go to a file in the spool
// directory. After a failed receive the string is empty or the file is removed.
bool RkDaemon::receiveSubmitUsersJCF(QvStream& s, Job* job, std::string* inQueue) {
    if (inQueue != nullptr) {
        // Kept in the job queue with the job, as its executables are.
        const std::string queued = JobQueue::commandFileName(job->queueKey());
        dprintfx(D_MULTICLUSTER, "(MUSTER) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n", queued.c_str(),
                 job->queueKey());
        // A memory file gives receiveFile a descriptor to write to without a name on disk, and it
        // goes away when it is closed.
        const int mfd = ::memfd_create("qv-jcf", MFD_CLOEXEC);
        NetFile f{string(queued.c_str())};
        const int64_t n = mfd >= 0 ? f.receiveFile(s, mfd) : -1;
        // Saved here because close and the log call may change it.
        const int err = errno;
        const bool ok = n >= 0 && readAllAt(mfd, *inQueue, n);
        if (mfd >= 0) ::close(mfd);
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", __PRETTY_FUNCTION__, queued.c_str(), err);
            inQueue->clear();
        }
        return ok;
    }
    string name;
    const int fd = initReceiveSubmitUsersJCF(job->queueKey(), name);
    if (fd < 0) return false;
    // The mode must hold whatever the umask is.
    fchmod(fd, 0700);
    NetFile f(name);
    const int64_t n = f.receiveFile(s, fd);
    const int err = errno;
    ::close(fd);
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", __PRETTY_FUNCTION__, name.c_str(), err);
        ::unlink(name.c_str());
        return false;
    }
    return true;
}

// Opens a temporary file and tells the name it gets once complete: key 42 with index 0 gives
// job000042.ickpt.0.tmp and job000042.ickpt.0. Both names are set even when the open fails, since
// the caller's message uses tmp.
int RkDaemon::initReceiveSubmitExecutable(int key, int index, string& tmp, string& final_name) {
    char buf[4096];
    snprintf(buf, sizeof buf, "%s/job%06d.ickpt.%d", spool().spoolDirectory().c_str(), key, index);
    final_name = buf;
    snprintf(buf, sizeof buf, "%s/job%06d.ickpt.%d.tmp", spool().spoolDirectory().c_str(), key, index);
    tmp = buf;
    dprintfx(D_FULLDEBUG, "initReceiveSubmitExecutable: fname =%s job_number = %d\n", final_name.c_str(), key);
    return ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
}


// Puts one received executable into the spool directory by copying, syncing and renaming, in that
// order. The name is given back in spooled only on success; after a failed copy, sync or rename
// the temporary file is removed.
bool RkDaemon::spoolExecutable(int key, int index, int from, int64_t size, std::string& spooled) {
    string tmp, final_name;
    const int fd = initReceiveSubmitExecutable(key, index, tmp, final_name);
    if (fd < 0) {
        const int err = errno;
        dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n", tmp.c_str(), err,
                 strerror(err));
        return false;
    }
    // The mode given to open is cut by the umask and counts only for a file that open creates. A
    // temporary file left from earlier would keep its old mode without this.
    fchmod(fd, 0700);
    const bool copied = copyAll(from, fd, size);
    const int err = errno;
    // The bytes are on disk before the job is acknowledged.
    const bool synced = copied && ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) {
        dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", tmp.c_str(), err);
        ::unlink(tmp.c_str());
        return false;
    }
    // Both names are in one directory, so the rename puts the file in place in a single step:
    // whoever opens the final name never finds a half-written executable there.
    if (::rename(tmp.c_str(), final_name.c_str()) != 0) {
        dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Cannot rename %s to %s. errno = %d.\n", tmp.c_str(),
                 final_name.c_str(), errno);
        ::unlink(tmp.c_str());
        return false;
    }
    dprintfx(D_DAEMON, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n", final_name.c_str(),
             std::to_string(size).c_str());
    spooled = final_name.c_str();
    return true;
}

// On success the executables are in inQueue or in spool files. A job without executables fails
// here, so success with an empty inQueue can only mean that they went to spool files.
bool RkDaemon::receiveSubmitExecutables(QvStream& s, Job* job, std::vector<std::string>* inQueue) {
    const int n = job->executableCount();
    const int key = job->queueKey();
    if (inQueue != nullptr) inQueue->clear();
    // Each executable is received into memory; then all of them go into the
    // job queue with the job (no inode and no sync of their own) or, when
    // they are large or the caller keeps no queue copy, to spool files.
    std::vector<std::pair<int, int64_t>> got;
    // Closes what has been received so far. A descriptor whose receive failed is not in the list
    // yet and is closed where it fails.
    auto closeAll = [&got]() {
        for (auto& g : got) ::close(g.first);
    };
    int64_t total = 0;
    bool ok = n > 0;
    for (int i = 0; ok && i < n; ++i) {
        // The caller has already moved to the record of the first executable; each later one
        // starts a record of its own.
        if (i > 0) {
            s.decode();
            s.skiprecord();
        }
        const int mfd = ::memfd_create("qv-executable", MFD_CLOEXEC);
        if (mfd < 0) {
            const int err = errno;
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error creating temp file %s. errno = %d [%s]\n",
                     JobQueue::executableName(key, i).c_str(), err, strerror(err));
            ok = false;
            break;
        }
        NetFile f{string(JobQueue::executableName(key, i).c_str())};
        const int64_t size = f.receiveFile(s, mfd);
        if (size < 0) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n",
                     JobQueue::executableName(key, i).c_str(), errno);
            ::close(mfd);
            ok = false;
            break;
        }
        got.emplace_back(mfd, size);
        total += size;
    }
    if (!ok) {
        closeAll();
        return false;
    }
    // The limit is for the sum, not for each file, and a sum equal to it still fits. Were it 10,
    // files of 6 and 4 would go into the queue, while files of 6 and 5 would both go to spool
    // files.
    if (inQueue != nullptr && total <= ExecutableInQueueLimit) {
        for (size_t i = 0; ok && i < got.size(); ++i) {
            std::string bytes;
            ok = readAllAt(got[i].first, bytes, got[i].second);
            if (!ok) {
                dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n",
                         JobQueue::executableName(key, static_cast<int>(i)).c_str(), errno);
                break;
            }
            dprintfx(D_DAEMON, "RECEIVE_EXECUTABLES: Received file %s, %s bytes read.\n",
                     JobQueue::executableName(key, static_cast<int>(i)).c_str(), std::to_string(got[i].second).c_str());
            inQueue->push_back(std::move(bytes));
        }
        closeAll();
        if (!ok) inQueue->clear();
        return ok;
    }
    std::vector<std::string> spooled;
    for (size_t i = 0; ok && i < got.size(); ++i) {
        std::string name;
        ok = spoolExecutable(key, static_cast<int>(i), got[i].first, got[i].second, name);
        if (ok) spooled.push_back(name);
    }
    closeAll();
    // All or none: the executables already renamed into place are removed when a later one fails.
    // The failing one was cleaned up by spoolExecutable itself.
    if (!ok)
        for (const std::string& f : spooled) ::unlink(f.c_str());
    return ok;
}

// Ends every step of the job as not run and leaves the reason in its messages. It locks each
// step's wrapper itself, so jobArrivedFromSubmit lets go of the first step's lock before it calls
// this.
void RkDaemon::dontRun(Job* job, string& message) {
    dprintfx(D_ALWAYS, "%s: %s\n", __PRETTY_FUNCTION__, message.c_str());
    JobStep::cursor_t c = nullptr;
    for (Step* st = job->getFirstJobStep(c); st != nullptr; st = job->getNextJobStep(c)) {
        st->messagesLock(__PRETTY_FUNCTION__);
        st->messages(message);
        st->messagesUnlock(__PRETTY_FUNCTION__);
        st->started(0);
        dprintfx(D_DAEMON, "NOT_RUN: Forwarding NOTRUN to API.\n");
        RkStep* rs = dynamic_cast<RkStep*>(st);
        // A step with a wrapper changes its state through requeueStep under the wrapper's lock;
        // one without is simply given the state. In both cases a step that is in STATE_NOTRUN
        // already is not moved again.
        ScheddStep* ss = rs ? findStep(rs, __PRETTY_FUNCTION__) : nullptr;
        if (ss != nullptr) {
            ss->Lock(__PRETTY_FUNCTION__);
            if (st->state() != Step::STATE_NOTRUN) requeueStep(ss, Step::STATE_NOTRUN);
            ss->UnLock(__PRETTY_FUNCTION__);
        } else if (st->state() != Step::STATE_NOTRUN) {
            st->state(Step::STATE_NOTRUN);
        }
        st->rc(NotRunExitStatus);
        if (ss == nullptr) continue;
        ss->setFlags(DONT_TELL_NEGOTIATOR);
        ss->rel_stepRef(__PRETTY_FUNCTION__);
    }
}

// Puts every step on user hold, writes the steps and the job to the job queue and mails the owner.
// The arrival calls it with the first step's wrapper locked and then carries on with the job.
void RkDaemon::putJobOnUserHold(Job* job) {
    static const char* const fn = "void RkDaemon::putJobOnUserHold(Job*)";
    char text[2048];
    snprintf(text, sizeof text,
             "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User "
             "Hold.\n",
             fn, job->id().c_str(), job->name().c_str());
    dprintfx(D_ALWAYS, "%s", text);
    JobQueue* q = spool().jobQueue();
    const time_t now = time(nullptr);
    JobStep::cursor_t c = nullptr;
    for (Step* st = job->getFirstJobStep(c); st != nullptr; st = job->getNextJobStep(c)) {
        // The arrival holds the first step's wrapper lock: the counters are
        // moved here instead of leaving and re-entering the state.
        const int before = holdType(st);
        st->setUserHold(1, now);
        const int after = holdType(st);
        // A step counts as held when its hold type is 1 or 2 and holdCounted accepts its state.
        // Going from 0 to 1 adds 1 and going from 2 to 2 adds 0, so a step that arrived held is
        // not counted twice.
        if (holdCounted(st->state())) {
            std::unique_lock<std::shared_mutex> g(count_lock);
            // The member c has to be named through this, because the cursor c of the loop hides
            // it.
            this->c.jobsHeld += (after == 1 || after == 2 ? 1 : 0) - (before == 1 || before == 2 ? 1 : 0);
        }
        if (q) q->update(*st);
    }
    if (q && q->update(*job) < 0)
        dprintfx(D_ALWAYS,
                 "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated DCE "
                 "credentials.\n",
                 fn, job->id().c_str(), job->name().c_str());
    std::string recipients;
    if (submit().firstCredentialFailure())
        for (const std::string& a : admins_) recipients += a + " ";
    Credential* cr = job->credential();
    if (cr) recipients += std::string(cr->userName().c_str()) + " ";
    snprintf(text, sizeof text,
             "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User "
             "Hold.",
             myName(), job->id().c_str(), job->name().c_str());
    // A job without a credential has no owner to mail, so the list can be empty once the
    // administrators have been told.
    if (!recipients.empty()) mailUsers(recipients, text);
}

// How much a failure has to undo depends on how far the job got. Before insertJob it is enough to
// answer and drop the reference; after it the job must also be deleted or terminated; and from the
// receiving of the files on the spool directory is usually cleared before that.
void RkDaemon::jobArrivedFromSubmit(QvStream& s) {
    static const char* const fn = "void RkDaemon::jobArrivedFromSubmit(QvStream&)";
    // An arrival waits on its peer and on the disk and takes the locks it
    // needs itself: concurrent arrivals run side by side (and share their
    // commits) instead of one after the other under the token.
    ControlLetGo letGo;
    // The low 24 bits are the command: a route flag of 0x2100001f would give 0x1f, that is 31.
    const int command = static_cast<int>(s.routeFlag() & 0xFFFFFF);
    const int version = s.getCommonVersion();
    s.decode();
    Element* e = nullptr;
    RkJob* job = nullptr;
    // An element that decodes but is not an RkJob leaves job null and is discarded below. The
    // submitter gets no answer in that case.
    if (Element::route_decode(s, e)) job = dynamic_cast<RkJob*>(e);
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        if (e) Element::discard(e);
        return;
    }
    // Keeps the job alive through deleteJob and terminateJob on the error paths. Each return below
    // gives this reference back once.
    job->get_ref(fn);
    dprintfx(D_DAEMON | D_COMMAND, "@@@ JOB_ARRIVED from qvsubmit jobid %d sched %s\n", job->number(),
             job->scheddHost().c_str());
    auto refuse = [&](int code) {
        send_ack(s, code);
        job->rel_ref(fn);
    };

    {
        std::unique_lock<std::shared_mutex> g(sec_lock);
        if (deCryption(job) < 0) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n",
                     job->scheddHost().c_str(), job->number(),
                     job->credential() ? job->credential()->userName().c_str() : "");
            refuse(0);
            return;
        }
    }
    const bool remote = job->clusterInfo() != nullptr;
    const bool interactive = job->isInteractive() != 0;

    JobStep::cursor_t wc = nullptr;
    for (Step* st = job->getFirstJobStep(wc); st != nullptr; st = job->getNextJobStep(wc)) {
        if (static_cast<int>(st->mode()) == WENDREL && version <= WendrelLastRefusedVersion) {
            dprintfx(D_ALWAYS,
                     "JOB_ARRIVED: The wendrel job %s is rejected.  WZ/1 and WZ/2 jobs are no longer "
                     "supported.\n",
                     job->id().c_str());
            refuse(0);
            return;
        }
        // Zero admits the step. Any other code is itself the answer to the submitter, where the
        // other refusals send 0, and one refused step refuses the whole job.
        const int code = energyAdmission(st, job, version);
        if (code != 0) {
            // The refusal goes into the step's energy output file, except
            // when that file is what cannot be reached.
            if (st->getStepVars().energyOutputFile.length() > 0 && code != Step::ENERGY_INVALID_PATH_ERR) {
                EnergyMsg* m = new EnergyMsg();
                m->get_ref(fn);
                writeErrEngInfo(st, m, code);
                m->rel_ref(fn);
            }
            refuse(code);
            return;
        }
    }

    // The limits a modify changes from are the ones the job came with (after
    // the energy admission's adjustment); a job from another cluster may
    // bring its own.
    JobStep::cursor_t oc = nullptr;
    for (Step* st = job->getFirstJobStep(oc); st != nullptr; st = job->getNextJobStep(oc)) {
        StepVars& v = st->getStepVars();
        // Hard and soft are looked at apart: when the job brought a reported hard limit but no
        // soft one, the hard one stays and the soft one is taken from the current limit.
        if (!v.reportedWallClockLimit.isHardSpecified()) v.reportedWallClockLimit.hard = v.wallClockLimit.hard;
        if (!v.reportedWallClockLimit.isSoftSpecified()) v.reportedWallClockLimit.soft = v.wallClockLimit.soft;
    }

    // A job must come with the key its number was handed out with, unless
    // it comes from another schedd host and is given a key of its own below.
    const bool ownKey = !remote || job->scheddHost() == scheddHostName();
    // takeKey runs first and uses the key up, even when keyInUse then refuses the job. For a job
    // from another schedd host neither runs, so no key of this schedd is spent on it.
    if (ownKey && (!submit().takeKey(job->queueKey()) || keyInUse(job->queueKey()))) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s names spool key %d, which was not handed out for it.\n",
                 job->id().c_str(), job->queueKey());
        refuse(0);
        return;
    }

    {
        // Duplicate step ids refuse the job before the trees see it.
        std::lock_guard<std::mutex> ig(submit().insertLock());
        // The insert lock is held from here through insertJob. Otherwise two arrivals with the
        // same step id could both find it free and both go on to insert.
        std::set<std::string> ids;
        bool dup = false;
        JobStep::cursor_t cc = nullptr;
        for (Step* st = job->getFirstJobStep(cc); st != nullptr && !dup; st = job->getNextJobStep(cc)) {
            // The insert reports false for an id that occurred earlier in this job, while findStep
            // below finds the ids of jobs already in the tree. A step that is not an RkStep
            // refuses the job in the same way.
            if (dynamic_cast<RkStep*>(st) == nullptr || !ids.insert(st->id().c_str()).second) dup = true;
            if (ScheddStep* other = findStep(st->id(), fn)) {
                other->rel_stepRef(fn);
                dup = true;
            }
        }
        if (dup || insertJob(job, 0) != 0) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                     job->scheddHost().c_str(), job->number());
            refuse(0);
            return;
        }
    }

    if (remote) {
        dprintfx(D_DAEMON | D_MULTICLUSTER, "(MUSTER)JOB_ARRIVED: Processing remote job %s.\n", job->id().c_str());
        if (job->scheddHost() != scheddHostName()) {
            // The spool file names are built from the key and not from the host, so a foreign key
            // could name the files of a job of our own. The new key must be set before any file is
            // received.
            setQueueKey(job, createCluster());
            dprintfx(D_MULTICLUSTER,
                     "(MUSTER)JOB_ARRIVED: Getting new job queue key %d for job to use for executable file "
                     "names.\n",
                     job->queueKey());
        }
    } else if (interactive) {
        // An interactive job brings no executables, so it can be stored at once. Its two answers
        // go out with no files read in between.
        JobQueue* q = spool().jobQueue();
        if (q == nullptr || q->store(*job) < 0) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
                     job->id().c_str());
            send_ack(s, 0);
            deleteJob(job);
            job->rel_ref(fn);
            return;
        }
    } else if (spool().jobQueue() == nullptr) {
        // Refused before the first answer, so that the submitter does not send files that cannot
        // be stored. The store further down also relies on this test when it uses the job queue
        // without checking for null.
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
                 job->id().c_str());
        send_ack(s, 0);
        deleteJob(job);
        job->rel_ref(fn);
        return;
    }
    // A batch job is stored once its executables are in, job and executables
    // in one commit before the second answer: the first answer only asks for
    // the executables. A submitter whose connection breaks before the second
    // answer asks whether the job is held, and one never stored is not.
    const int history = remote ? 0 : 1;
    if (!send_ack(s, 1)) {
        terminateJob(job, history, 0);
        job->rel_ref(fn);
        return;
    }

    std::vector<std::string> executables;
    std::optional<std::string> jcf;
    // Undoes an arrival that failed while its files were coming in. The spool directory is cleared
    // while the job is still there to name its files; the answer needs only the stream and can
    // come last.
    auto failFiles = [&]() {
        clearSpoolDirectory(job, 1);
        terminateJob(job, history, 0);
        job->rel_ref(fn);
        send_ack(s, 0);
    };
    if (interactive) {
        const time_t now = time(nullptr);
        JobStep::cursor_t ic = nullptr;
        for (Step* st = job->getFirstJobStep(ic); st != nullptr; st = job->getNextJobStep(ic)) st->started(now);
    } else {
        s.decode();
        s.skiprecord();
        // A remote job does not go into this schedd's job queue, so it passes null and gets its
        // files in the spool directory.
        if (!receiveSubmitExecutables(s, job, remote ? nullptr : &executables)) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive executables from request.\n");
            failFiles();
            return;
        }
        if (version >= JcfFlagFirstVersion) {
            s.decode();
            s.skiprecord();
            int follows = 0;
            if (!s.route(follows)) {
                dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive JCF flag from request.\n");
                failFiles();
                return;
            }
            // Zero means that no command file follows: jcf then stays without a value and the
            // store is given null for it.
            if (follows) {
                dprintfx(D_ALWAYS, "(MUSTER)JOB_ARRIVED: Receiving users JCF.\n");
                s.skiprecord();
                // The string must exist before its address is passed on in the next call.
                if (!remote) jcf.emplace();
                if (!receiveSubmitUsersJCF(s, job, remote ? nullptr : &*jcf)) {
                    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive users JCF from request.\n");
                    failFiles();
                    return;
                }
            }
        }
        if (!remote && spool().jobQueue()->storeWithExecutables(*job, executables, jcf ? &*jcf : nullptr) < 0) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
                     job->id().c_str());
            // As a job that could not be stored before the first answer: no
            // history record. A row that went in on its own goes again.
            clearSpoolDirectory(job, 1);
            spool().jobQueue()->terminate(*job);
            send_ack(s, 0);
            deleteJob(job);
            job->rel_ref(fn);
            return;
        }
    }

    // The job is looked up (tree lock) before its first step's wrapper is
    // locked, and the tree lock is never taken under that wrapper lock, so a
    // drain (tree lock, then wrappers) cannot wait on an arrival.
    ScheddJob* sj = findJob(job->id());
    // A job without steps gives null here and leaves by the same way as one whose wrapper is not
    // found.
    Step* first = firstStep(job);
    ScheddStep* ss = first ? findStep(first->id(), fn) : nullptr;
    // No tree lock was held while the files came in, so the job may have been removed meanwhile.
    // One lookup can succeed where the other fails, so each reference is given back on its own.
    if (ss == nullptr || sj == nullptr) {
        char text[2048];
        if (ss == nullptr)
            snprintf(text, sizeof text, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n",
                     fn, first ? first->id().c_str() : "", job->id().c_str());
        else
            snprintf(text, sizeof text,
                     "Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
                     job->id().c_str(), job->name().c_str());
        dprintfx(D_ALWAYS, "%s", text);
        if (ss) ss->rel_stepRef(fn);
        if (sj) sj->rel_jobRef(fn);
        clearSpoolDirectory(job, 1);
        terminateJob(job, history, 0);
        job->rel_ref(fn);
        send_ack(s, 0);
        return;
    }
    ss->Lock(fn);
    dprintfx(D_RESERVATION, "AR: %s: step %s is locked.\n", fn, ss->ssid().c_str());
    // The unlock and the message come before the release, as the wrapper and its lock may be freed
    // with the last reference.
    auto unlockStep = [&]() {
        ss->UnLock(fn);
        dprintfx(D_RESERVATION, "AR: %s: step %s is unlocked.\n", fn, ss->ssid().c_str());
        ss->rel_stepRef(fn);
        sj->rel_jobRef(fn);
    };
    // Input files of a local job are staged with the multicluster work.

    if (!send_ack(s, 1)) {
        // The lock goes first because terminateJob locks each step itself when it writes history
        // records.
        unlockStep();
        clearSpoolDirectory(job, 1);
        terminateJob(job, history, 0);
        job->rel_ref(fn);
        return;
    }

    // Exported credentials are read only for this command. A positive result means that some were
    // received, 0 that there were none; a negative one stands for a failure and also for a job
    // without a credential.
    if (command == JobArrivedCmd) {
        Credential* cr = job->credential();
        const int got = cr ? cr->receiveExportedCreds(s) : -1;
        if (got > 0 && !remote) {
            // The job is on disk since before the first answer: its rewrites
            // after the last one go with the next commit.
            JobQueue* q = spool().jobQueue();
            if (q == nullptr || q->updateDeferred(*job) < 0) {
                unlockStep();
                dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot update job %s in JobQueue. No further processing will occur.\n",
                         job->id().c_str());
                clearSpoolDirectory(job, 1);
                terminateJob(job, 1, 0);
                job->rel_ref(fn);
                return;
            }
            dprintfx(D_SPOOL, "(%s)Spooled exported credentials\n", job->id().c_str());
        } else if (got < 0) {
            // What a failure leads to depends on the job: an interactive one ends as not run, a
            // remote one is removed, and a local batch job stays, on user hold, and goes on below.
            if (interactive) {
                unlockStep();
                char text[2048];
                snprintf(text, sizeof text,
                         "Error occured obtaining delegated DCE credentials for job %s[%s]. Job is not run.",
                         job->id().c_str(), job->name().c_str());
                string msg(text);
                dontRun(job, msg);
                job->rel_ref(fn);
                return;
            }
            if (remote) {
                unlockStep();
                dprintfx(D_ALWAYS, "Unable to forward credentials for Job %s.\n", job->id().c_str());
                clearSpoolDirectory(job, 1);
                deleteJob(job);
                job->rel_ref(fn);
                return;
            }
            putJobOnUserHold(job);
        }
    }

    if (Credential* cr = job->credential()) job->submittingCredential(*cr);
    dprintfx(D_SPOOL, "(%s)Spooling credentials\n", job->id().c_str());
    if (!remote && spool().jobQueue()) spool().jobQueue()->updateDeferred(*job);
    dprintfx(D_SPOOL, "(%s)Spooled credentials\n", job->id().c_str());

    bool released = false;
    if (remote) {
        string message;
        ClusterInfo* info = job->clusterInfo();
        string name("qvsubmit");
        // On 0 the job is removed here, and released keeps the end of the function from giving
        // back the same reference again. The wrappers have references of their own until
        // unlockStep.
        if (sendRemoteJob(info, sj, name) == 0) {
            clearSpoolDirectory(job, 1);
            deleteJob(job);
            job->rel_ref(fn);
            released = true;
        }
    } else {
        if (interactive) {
            // The first registered name that is not empty becomes the job's scheduler. With no
            // such name the job keeps the scheduler id it came with.
            for (const std::string& n : schedulerRegistrationNames())
                if (!n.empty()) {
                    job->schedulerId(string(n.c_str()));
                    break;
                }
        }
        // A job of another scheduler is neither announced to the negotiator nor counted as
        // submitted here. The event further down is queued for both kinds.
        if (job->schedulerId() == OwnSchedulerId) {
            JobArrivedOutboundTransaction* t = new JobArrivedOutboundTransaction(JobNewCmd, sj);
            // A job that asks for a reservation to be made goes to the
            // central manager itself, not through the job-update queue.
            Step* first = firstStep(job);
            if (first != nullptr && first->requestedReservationId() == "MAKERES") queueNegotiator(t);
            else queueJobUpdateToNegotiator(t);
            std::unique_lock<std::shared_mutex> g(count_lock);
            this->c.totalJobsSubmitted += job->stepCount();
        }
        dprintfx(D_FULLDEBUG, "Send QVR_JOB_ADD_EVENT for job %s.\n", job->id().c_str());
        AddJobRmEvent* ev = new AddJobRmEvent();
        ev->get_ref(fn);
        ev->schedulerId(job->schedulerId());
        ev->job(job);
        queueSchedulerEvent(ev);
    }
    // The first step has stayed locked since before the second answer, so a thread that waits for
    // its lock sees the step only after the job was handed on.
    unlockStep();
    if (!released) job->rel_ref(fn);
}

// A shared lock is enough for a lookup. The caller must not hold the tree lock, since a
// shared_mutex may not be locked again by the thread that has it.
bool RkDaemon::keyInUse(int key) {
    std::shared_lock<std::shared_mutex> g(globalScheddTreeLock);
    return tree_key_uses.count(key) != 0;
}

// Sends each job under its read lock, with the tree lock not held.
static void sendJobList(QvStream& s, std::vector<ScheddJob*>& jobs, RouteFlag_t route, const char* fn) {
    for (ScheddJob* sj : jobs) {
        sj->ShareLock(fn);
        s.routeFlag(route);
        Element* e = sj->job();
        s.route(e);
        sj->UnLock(fn);
    }
    // This empties the caller's list, so its size has to be read before the call.
    releaseJobs(jobs, fn);
}

void RkDaemon::queryAllCmd(QvStream& s, QueryInboundTransaction*) {
    static const char* const fn = "RkDaemon::queryAllCmd";
    std::vector<ScheddJob*> jobs;
    {
        // The references taken here keep the collected jobs alive after the lock is free, so the
        // tree is not locked while the peer reads its answer.
        std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
        for (auto& j : globalScheddJobTree) {
            j.second->get_jobRef(fn);
            jobs.push_back(j.second);
        }
    }
    s.encode();
    sendJobList(s, jobs, QueryRoute, fn);
    sendEndingInteger(s);
}

void RkDaemon::queryCmd(QvStream& s, QueryInboundTransaction* t) {
    static const char* const fn = "RkDaemon::queryCmd";
    QueryParms* p = t->parms();
    // Without the user flag no filter applies and every job in the tree is sent.
    const bool byUser = (p->getFlag() & QueryInboundTransaction::QUERY_USER) != 0;
    std::vector<ScheddJob*> jobs;
    {
        std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
        for (auto& j : globalScheddJobTree) {
            if (byUser) {
                Credential* cr = j.second->job()->credential();
                bool hit = false;
                // The scan stops at the first match, so a job is listed once even when its user is
                // named twice. A job without a credential matches no user and is left out.
                for (int i = 0; cr && !hit && i < p->userList.size(); ++i)
                    hit = p->userList[i] == cr->userName();
                if (!hit) continue;
            }
            j.second->get_jobRef(fn);
            jobs.push_back(j.second);
        }
    }
    s.encode();
    sendJobList(s, jobs, QueryRoute, fn);
    sendEndingInteger(s);
}

void RkDaemon::queryIdCmd(QvStream& s, QueryInboundTransaction* t) {
    static const char* const fn = "RkDaemon::queryIdCmd";
    QueryParms* p = t->parms();
    std::vector<std::string> jobIds;
    for (int i = 0; i < p->jobList.size(); ++i) jobIds.push_back(p->jobList[i].c_str());
    s.encode();
    if (p->getFlag() & QueryInboundTransaction::QUERY_JOBID) {
        dprintfx(D_DAEMON, "QUERY: Starting QUERY_JOBID.\n");
        std::vector<ScheddJob*> jobs;
        {
            std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
            for (const std::string& id : jobIds) {
                dprintfx(D_DAEMON, "QUERY: Looking for jobid %s.\n", id.c_str());
                // Unlike the tree walks above, this takes no reference of its own, although
                // sendJobList releases one for each entry: the one given back is that of
                // doFindJob. An id that is not found is just left out of the answer.
                if (ScheddJob* sj = doFindJob(string(id.c_str()))) {
                    dprintfx(D_DAEMON, "QUERY: Found job %s.\n", id.c_str());
                    jobs.push_back(sj);
                }
            }
        }
        sendJobList(s, jobs, QueryRoute, fn);
    }
    // Each write goes to the index one past the last entry, so the ids are added behind those
    // already in the list.
    for (int i = 0; i < p->stepList.size(); ++i) t->stepid_list[t->stepid_list.size()] = p->stepList[i];
    if (p->getFlag() & QueryInboundTransaction::QUERY_STEPID) {
        p->setFlag(p->getFlag() & ~QueryInboundTransaction::QUERY_JOBID);
        dprintfx(D_DAEMON, "QUERY: Starting QUERY_STEPID.\n");
        std::vector<std::string> derived;
        for (int i = 0; i < p->stepList.size(); ++i) {
            // Steps h.12.0 and h.12.1 both give h.12, which enters derived once, so the job is not
            // looked up and sent twice for its two steps.
            const std::string jid = jobOfStep(p->stepList[i].c_str());
            bool seen = false;
            for (const std::string& j : jobIds) seen = seen || j == jid;
            for (const std::string& j : derived) seen = seen || j == jid;
            if (!seen) derived.push_back(jid);
        }
        std::vector<ScheddJob*> jobs;
        {
            std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
            for (const std::string& id : derived) {
                dprintfx(D_DAEMON, "QUERY: Looking for stepid %s.\n", id.c_str());
                if (ScheddJob* sj = doFindJob(string(id.c_str()))) {
                    dprintfx(D_DAEMON, "QUERY: Found job %s.\n", id.c_str());
                    jobs.push_back(sj);
                }
            }
        }
        sendJobList(s, jobs, QueryRoute, fn);
    }
    sendEndingInteger(s);
}

int RkDaemon::sendAllJobs(QvStream& s) {
    static const char* const fn = "int RkDaemon::sendAllJobs(QvStream&)";
    std::vector<ScheddJob*> jobs;
    s.encode();
    {
        std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
        for (auto& j : globalScheddJobTree) {
            // Jobs that belong to another scheduler are not part of this list, as they are not
            // announced to the negotiator on arrival either.
            if (j.second->job()->schedulerId() != OwnSchedulerId) continue;
            j.second->get_jobRef(fn);
            jobs.push_back(j.second);
        }
    }
    // Taken now because sendJobList leaves the list empty. The result is the number of jobs
    // collected.
    const int n = static_cast<int>(jobs.size());
    sendJobList(s, jobs, AllJobsRoute, fn);
    return n;
}

// Writes the text of each step in the tree to path. Nothing happens without a default printer or
// without its debug flag; when the tree is empty the function returns before the open, so an
// earlier file at path keeps its contents.
void RkDaemon::print_Step(const char* path) {
    Printer* pr = Printer::defPrinter();
    if (pr == nullptr || (pr->debugFlags() & 0x400000) == 0) return;
    std::shared_lock<std::shared_mutex> g(globalScheddTreeLock);
    if (globalScheddStepTree.empty()) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    for (auto& e : globalScheddStepTree) {
        string text;
        e.second->step()->to_string(text);
        text += "\n";
        // The first write that fails ends the dump, and what was written before it stays in the
        // file.
        if (::write(fd, text.c_str(), text.length()) < 0) break;
    }
    ::close(fd);
}
