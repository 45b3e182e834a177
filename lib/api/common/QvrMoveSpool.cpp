/*
 * Moves the jobs of one or more spool directories to the schedd of a given host, one job at a
 * time, and reports each through a callback. qvr_move_spool reads a queue, sorts its jobs and
 * opens a listener; moveOne gathers a job's files, sends them in a transaction and waits on the
 * listener for the result. The acknowledgements in the transaction only show that the schedd
 * answered; the result decides whether the job moved. The listener must exist before the first
 * send, because its port travels with each job.
 */
#include "api/common/QvrMoveSpool.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/MoveSpoolClient.h"
#include "api/common/QvrQuery.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "job/Job.h"
#include "queue/JobQueue.h"
#include "queue/OldSpoolFile.h"
#include "sdo/stream/NetRecordStream.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/QvError.h"
#include "util/dprintf.h"

namespace {

// Holds a reference on the job for its whole life and its own copy of the spec, so it does not
// depend on the caller's objects while it is queued.
class MoveSpoolOutboundTransaction : public OutboundTransAction {
public:
    MoveSpoolOutboundTransaction(Job* job, const MoveSpec& spec)
        : OutboundTransAction(MoveSpoolJobsCmd, SockStream), job_(job), spec_(spec) {
        origin(QV_XactAPI);
        destination(QV_XactSchedd);
        job_->get_ref(__PRETTY_FUNCTION__);
    }
    ~MoveSpoolOutboundTransaction() override { job_->rel_ref(__PRETTY_FUNCTION__); }
    void do_command() override {
        stream->encode();
        // If the first record cannot be sent, ran_ stays false and moveOne reports that the schedd
        // was not reached.
        if (!MoveSpoolClient::encodeFirst(*stream, spec_) || !stream->endofrecord(TRUE)) {
            status_ = 0;
            return;
        }
        answers_ = MoveSpoolClient::continueMove(*stream, job_, spec_);
        ran_ = true;
    }
    // A job is sent once: a second copy would be a second job.
    int reInit(int) override { return DEQUEUE; }
    bool ran() const { return ran_; }
    const MoveAnswers& answers() const { return answers_; }

private:
    Job* job_;
    MoveSpec spec_;
    MoveAnswers answers_;
    bool ran_ = false;
};

// Drops the queue's own messages; qvr_move_spool reports a queue it cannot open or read through
// errObj.
void noError(const char*) {}

int fail(QvError** err, const std::string& text, int rc = -1) {
    // The text goes through "%s" because it can hold paths and host names, in which a percent sign
    // must not be read as a format.
    if (err) *err = new QvError(QvError::SEVERROR, "%s", text.c_str());
    return rc;
}

// Gives the IPv4 address as text, since moveOne compares it as text with the sender of a result.
// Empty when host is null or cannot be resolved.
std::string numericAddress(const char* host) {
    sockaddr_storage a{};
    socklen_t len = 0;
    if (host == nullptr || HostResolver::addressOf(host, AF_INET, a, len) != 0) return "";
    return HostResolver::numeric(reinterpret_cast<const sockaddr*>(&a), len).data();
}

// A file of the old spool beside the queue; false when there is none.
bool spoolFile(const std::string& path, std::string& out) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so such a
    // file counts as not there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Filled first and swapped into out at the end, so a read error halfway leaves out unchanged.
    // An empty file is a success.
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return false;
            break;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    out.swap(data);
    return true;
}

// The seconds to wait for a job's result.
int resultWait() {
    // The configured timeout comes first, then the interval of the streams, and 60 seconds when
    // neither is positive.
    const int own = QvConfigReader::getInt("API_QUERY_TIMEOUT", 0);
    if (own > 0) return own;
    return NetRecordStream::timeout_interval > 0 ? NetRecordStream::timeout_interval : 60;
}

struct Outcome {
    // Starts as a failure, so the early returns in moveOne need to set only the message.
    int rc = -1;
    std::string message;
};

Outcome moveOne(JobQueue& q, const std::string& dir, Job* job, bool last, const char* host,
                const std::string& target_address, MoveResultListener& results) {
    Outcome o;
    MoveSpec spec;
    spec.lastJob = last ? 1 : 0;
    spec.port = results.port();
    spec.origScheddHost = job->scheddHost().data();
    spec.executables.clear();
    spec.jcf.reset();
    const int key = job->queueKey();
    if (!job->isInteractive()) {
        for (int i = 0; i < job->executableCount(); ++i) {
            std::string bytes;
            // The queue is asked first, then the file in the spool directory. An executable found
            // in neither ends the job here, before anything is sent.
            if (q.executable(key, i, bytes) != 1 && !spoolFile(dir + "/" + JobQueue::executableName(key, i), bytes)) {
                o.message = "The executable ";
                o.message += std::to_string(i);
                o.message += " of job ";
                o.message += job->id().data();
                o.message += " is not in the spool.\n";
                return o;
            }
            spec.executables.push_back(bytes);
        }
        std::string jcf;
        // Unlike an executable, a command file may be absent: jcf then stays unset and the job is
        // sent without it.
        if (q.commandFile(key, jcf) == 1 || spoolFile(dir + "/" + JobQueue::commandFileName(key), jcf)) spec.jcf = jcf;
    }
    Machine* m = Machine::get_machine(host);
    if (m == nullptr) {
        o.message = std::string("The host ") + host + " cannot be named.\n";
        return o;
    }
    int port = -1;
    if (QvCluster* cl = QvConfig::this_cluster) port = cl->get_schedd_stream_port();
    auto* t = new MoveSpoolOutboundTransaction(job, spec);
    // Keeps t readable after the queue is done with it, until ran and the acknowledgements are
    // copied.
    t->get_ref(__PRETTY_FUNCTION__);
    m->queueTransaction(t, "schedd", port, SockStream);
    const bool ran = t->ran();
    const std::vector<int> acks = t->answers().acks;
    t->rel_ref(__PRETTY_FUNCTION__);
    if (!ran || acks.empty()) {
        o.message = std::string("The Quarv_schedd on host ") + host + " could not be reached or did not answer.\n";
        return o;
    }
    // The schedd's result, from the target only: a refusal comes at once,
    // a transfer when the job's startds were told.
    const std::string id = job->id().data();
    // The end is fixed once, so a result for another job does not restart the wait: with 60
    // seconds and a stray result after 20, the next wait is 40. The steady clock is not moved by
    // changes of the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(resultWait());
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        std::optional<MoveResult> r = left.count() > 0 ? results.next(static_cast<int>(left.count())) : std::nullopt;
        if (!r) break;
        // One listener serves all jobs of a spool, so a late result of an earlier job, whose wait
        // has run out, can turn up here.
        if (r->from != target_address || r->jobId != id) {
            dprintfx(D_FULLDEBUG, "qvr_move_spool: a result for job %s from %s is not the one awaited.\n",
                     r->jobId.c_str(), r->from.c_str());
            continue;
        }
        o.rc = r->code;
        o.message = r->message;
        return o;
    }
    // rc stays -1. This says only that no result came in time, not that the schedd did not take
    // the job.
    o.message = "No result came back for job " + id + " from the Quarv_schedd on host " + host + ".\n";
    return o;
}

}  // namespace

// A failure in the setup of a record returns -1 at once and later records are not tried, while
// jobs already sent stay sent. A job that fails only turns the final result into 1, and the next
// job still goes out.
int qvr_move_spool(void* handle, qvr_move_spool_param** params, qvr_move_spool_callback cb, QvError** errObj) {
    if (errObj) *errObj = nullptr;
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
    if (handle == nullptr || handle != p) return fail(errObj, "The resource manager handle is not open.\n");
    if (params == nullptr || params[0] == nullptr) return fail(errObj, "No spool was given.\n");
    bool as_daemon = false;
    string why;
    if (qvrSetupIdentity(as_daemon, why) != 0) return fail(errObj, why.data());
    int result = 0;
    for (qvr_move_spool_param** rec = params; *rec; ++rec) {
        const qvr_move_spool_param& r = **rec;
        int data = -1;
        static_assert(sizeof data == sizeof r.data);
        std::memcpy(&data, &r.data, sizeof data);
        if (data != QVR_MOVE_SPOOL_JOBS) return fail(errObj, "The spool move names no data to move.\n");
        // The hosts form an array ended by null, so the second entry is read only once the first
        // is known not to be that end.
        if (r.schedd_host == nullptr || r.schedd_host[0] == nullptr || r.schedd_host[1] != nullptr)
            return fail(errObj, "A spool moves to exactly one schedd host.\n");
        if (r.spool_directory == nullptr || *r.spool_directory == '\0')
            return fail(errObj, "No spool directory was given.\n");
        const char* host = r.schedd_host[0];
        const std::string dir = r.spool_directory;

        JobQueue q(dir.c_str(), O_RDONLY, 0, noError);
        std::vector<Job*> jobs;
        // The reference keeps a job valid after the scan that delivered it. Each return after a
        // scan has to go through release.
        auto keep = [&jobs](Job* j) {
            j->get_ref(__PRETTY_FUNCTION__);
            jobs.push_back(j);
            return 0;
        };
        int scanned;
        // The old spool file is looked for only when the queue does not open; both scans deliver
        // their jobs through keep.
        if (q.isOpen()) {
            scanned = q.scan(keep);
        } else if (OldSpoolFile(dir + "/" + JobQueue::OldSpoolName).exists()) {
            int next = -1;
            scanned = q.scan_old_spool(keep, next);
        } else {
            return fail(errObj, "There is no job queue in " + dir + ".\n");
        }
        auto release = [&jobs] {
            for (Job* j : jobs) j->rel_ref(__PRETTY_FUNCTION__);
            jobs.clear();
        };
        if (scanned < 0) {
            release();
            return fail(errObj, "The job queue in " + dir + " cannot be read.\n");
        }
        // In the order the jobs were queued, whatever order the spool keeps.
        std::stable_sort(jobs.begin(), jobs.end(), [](Job* a, Job* b) { return a->queueKey() < b->queueKey(); });
        const std::string local = numericAddress(HostResolver::localName().data());
        const std::string target = numericAddress(host);
        if (target.empty()) {
            release();
            return fail(errObj, std::string("The host ") + host + " cannot be named.\n");
        }
        MoveResultListener results(local.empty() ? "127.0.0.1" : local.c_str());
        if (results.port() < 0) {
            release();
            return fail(errObj, "No port can be opened for the schedd's results.\n");
        }
        for (size_t i = 0; i < jobs.size(); ++i) {
            // The last job is marked as such for the schedd: of three jobs, the one with i = 2. An
            // empty queue sends nothing.
            const Outcome o = moveOne(q, dir, jobs[i], i + 1 == jobs.size(), host, target, results);
            if (o.rc != 0) result = 1;
            QvError* msg = new QvError(o.rc == 0 ? QvError::SEVINFO : QvError::SEVERROR, "%s", o.message.c_str());
            std::string id = jobs[i]->id().data();
            // The callback gets the address of the pointer, so it can keep the message by setting
            // the pointer to null; the delete below then does nothing.
            if (cb) cb(id.data(), o.rc, &msg);
            delete msg;
        }
        release();
    }
    return result;
}
