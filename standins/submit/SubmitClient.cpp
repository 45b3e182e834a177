#include "standins/submit/SubmitClient.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "api/common/CmdAuthentication.h"
#include "api/common/JobCommandFile.h"
#include "api/common/QueryParms.h"
#include "fwork/AllCommands.h"
#include "fwork/NetFile.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "sdo/Element.h"
#include "sdo/IntegerElement.h"
#include "standins/peer/PeerConnection.h"
#include "util/QvError.h"

namespace {

std::unique_ptr<PeerConnection> connectTo(const std::string& where, int port) {
    if (port >= 0) return PeerConnection::tcp(where.c_str(), port, nullptr, 30, 5000);
    return PeerConnection::unixPath(where, 30, 5000);
}

// A file of the given contents, sent as one record from a memory file: no
// file system inode is made and removed per file sent.
bool sendContents(PeerConnection& c, const std::string& bytes) {
    const int fd = memfd_create("qvsubmit", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              lseek(fd, 0, SEEK_SET) == 0;
    NetFile f;
    ok = ok && f.sendFile(c.stream(), fd) >= 0;
    close(fd);
    return ok;
}

// The one node of a parallel step: tasks per machine as its initiators, the
// task's instances numbered from 0, and the master task of a batch job. The
// machines come with the dispatch.
void addParallelNode(Step& step, const SubmitSpec& spec, bool batch) {
    step.mode(Step::PARALLEL);
    const int perNode = spec.tasksPerNode > 0 ? spec.tasksPerNode : 1;
    Node* node = new Node;
    node->name(string("node0"));
    node->setInitiatorCount(perNode);
    node->minInstances(spec.nodes);
    node->maxInstances(spec.nodes);
    Task* task = new Task(Task::OTHER);
    task->numTasks(perNode);
    for (int i = 0; i < spec.nodes * perNode; ++i) task->addInstance(new TaskInstance(i));
    node->addTask(task);
    if (batch) node->addTask(new Task(Task::MASTER));
    step.addNode(node);
}

}  // namespace

std::string currentUserName() {
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    return getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr ? found->pw_name : "";
}

std::pair<std::string, int> SubmitClient::getJobid(int version) {
    auto c = connectTo(where_, port_);
    if (!c || !c->send(Outgoing(GetJobidCmd).version(version))) return {"", -1};
    auto r = c->readRecord();
    if (!r) return {"", -1};
    std::string host = r->readString();
    int n = r->readInt();
    c->endOfTransmission();
    return r->ok() ? std::make_pair(host, n) : std::make_pair(std::string(), -1);
}

SubmitResult SubmitClient::submit(const SubmitSpec& spec) {
    auto [host, n] = getJobid(spec.version);
    if (n < 0) {
        SubmitResult r;
        r.host = host;
        return r;
    }
    return send(spec, host, n);
}

SubmitResult SubmitClient::send(const SubmitSpec& spec, const std::string& host, int number) {
    SubmitResult res;
    res.host = host;
    res.number = number;
    res.jobId = host + "." + std::to_string(number);

    Job* job = nullptr;
    if (spec.stepsFromJcf && spec.jcf) {
        QvError* error = nullptr;
        if (qvparseText(string(spec.jcf->c_str()), &job, 210, number, host.c_str(), &error, spec.initialDir.c_str(),
                        spec.executable.c_str(), 0) != 0) {
            delete error;
            return res;
        }
    } else {
        job = new Job();
        job->get_ref(nullptr);
    }
    job->number(number);
    job->scheddHost(string(host.c_str()));
    job->id(string(res.jobId.c_str()));
    if (job->name().length() == 0) job->name(string("job"));
    if (!spec.schedulerId.empty()) job->schedulerId(string(spec.schedulerId.c_str()));
    job->queueKey(spec.key ? *spec.key : number);
    job->stepType(spec.interactive ? Job::INTERACTIVE : Job::BATCH);
    // A batch job names the host it was submitted from, the host of its id.
    // An interactive one does not: the schedd would send its notices there,
    // and this submitter listens for none.
    if (!spec.interactive) job->submitHost(string(host.c_str()));
    job->executableCount(static_cast<int>(spec.executables.size()));
    job->queued(time(nullptr));
    // The job holds its own reference on the credential.
    Credential* cred = new Credential();
    cred->userName(string((spec.owner.empty() ? currentUserName() : spec.owner).c_str()));
    const int uid = spec.ownerUid >= 0 ? spec.ownerUid : static_cast<int>(getuid());
    passwd pwEntry{}, *pw = nullptr;
    std::vector<char> pwText(16384);
    if (!spec.owner.empty() && getpwnam_r(spec.owner.c_str(), &pwEntry, pwText.data(), pwText.size(), &pw) != 0)
        pw = nullptr;
    cred->uid(static_cast<uid_t>(pw && spec.ownerUid < 0 ? static_cast<int>(pw->pw_uid) : uid));
    cred->gid(pw ? pw->pw_gid : getgid());
    job->credential(*cred);
    for (int i = 0; i < (spec.stepsFromJcf && spec.jcf ? 0 : spec.steps); ++i) {
        Step* s = new Step();
        s->id(string((spec.stepId ? *spec.stepId : res.jobId + "." + std::to_string(i)).c_str()));
        s->mode(static_cast<Step::parallel_mode>(spec.stepMode));
        if (i == 0) s->requestedReservationId(string(spec.requestedReservation.c_str()));
        s->setAcctingBits(spec.acctingBits);
        StepVars& v = s->getStepVars();
        v.jobClass = string(spec.jobClass.c_str());
        v.executable = string(spec.executable.c_str());
        v.arguments = string(spec.arguments.c_str());
        v.initialDir = string(spec.initialDir.c_str());
        v.input = string(spec.input.c_str());
        v.output = string(spec.output.c_str());
        v.error = string(spec.error.c_str());
        v.notification = static_cast<StepVars::notification_t>(spec.notification);
        v.notifyUser = string(spec.notifyUser.c_str());
        if (spec.restart) v.setFlag(StepVars::STEPVARS_FLAG_RESTART);
        v.stepCpuLimit.hard = spec.cpuHard;
        v.stepCpuLimit.soft = spec.cpuSoft;
        v.wallClockLimit.hard = spec.wallClockHard;
        v.wallClockLimit.soft = spec.wallClockSoft;
        v.energyPolicyTag = string(spec.energyTag.c_str());
        v.EnergyCPUFrequency = spec.setFrequency;
        v.requestedEnergySavings = spec.energySavingReq;
        v.MaxPerfDecreaseAllowed = spec.maxPerfDecrease;
        v.performanceVariation = spec.performanceVariation;
        v.minimizeEnergy = spec.minimizeEnergy;
        v.MinimizeTime = spec.minimizeTime;
        v.hwCounters = spec.hwCounters;
        v.adjustWallClock = spec.adjustWallClock;
        v.energyDataList = string(spec.energyDataList.c_str());
        v.energyOutputFile = string(spec.energyOutputFile.c_str());
        s->sharingType(spec.sharingType);
        if (spec.nodes > 0) addParallelNode(*s, spec, !spec.interactive);
        job->addStep(s);
    }

    auto c = connectTo(where_, port_);
    if (!c) {
        job->rel_ref(nullptr);
        return res;
    }
    // Once any of the job may have gone out, a broken connection means the
    // schedd is asked whether it holds the job.
    const bool sent = c->send(Outgoing(JobArrivedCmd).version(spec.version).put([job](QvStream& s) {
        Element* e = job;
        return s.route(e) != 0;
    }));
    job->rel_ref(nullptr);
    auto broke = [&]() {
        c->close();
        std::optional<bool> held = holdsJob(res.jobId, askSeconds);
        res.asked = held.has_value();
        res.inQueue = held.value_or(false);
        return res;
    };
    if (!sent) return broke();
    auto ack = c->readAck();
    if (!ack) return broke();
    res.acks.push_back(*ack);
    if (*ack != 1) return res;
    if (!spec.interactive) {
        // A schedd that refuses the job answers and closes without reading
        // the rest: a send that fails still leaves its answer to be read.
        int sent = 0;
        bool whole = true;
        for (const std::string& x : spec.executables) {
            if (spec.stopAfterExecutables && sent == *spec.stopAfterExecutables) {
                c->close();
                return res;
            }
            if (!sendContents(*c, x)) {
                whole = false;
                break;
            }
            ++sent;
        }
        if (whole && spec.version >= 100) {
            if (c->send(Outgoing::record().putInt(spec.jcf ? 1 : 0)) && spec.jcf) sendContents(*c, *spec.jcf);
        }
    }
    ack = c->readAck();
    if (!ack) return broke();
    res.acks.push_back(*ack);
    if (*ack == 1) {
        if (spec.sendCreds) {
            Credential out;
            out.exportedCreds(spec.exportedCreds);
            out.sendExportedCreds(c->stream());
        } else {
            // A record the schedd cannot take as credentials.
            c->send(Outgoing::record().putInt(7));
        }
    }
    c->endOfTransmission();
    return res;
}

std::optional<bool> SubmitClient::holdsJob(const std::string& jobId, int seconds) {
    constexpr int QueryJobId = 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (auto got = query(QueryJobId, {}, {jobId})) {
            for (const QueriedJob& j : *got)
                if (j.id == jobId) return true;
            return false;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        // A schedd that crashed is being restarted.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::optional<std::vector<QueriedJob>> SubmitClient::query(int flags, const std::vector<std::string>& users,
                                                           const std::vector<std::string>& jobs,
                                                           const std::vector<std::string>& steps,
                                                           const std::string& asUser, int asUid) {
    QueryParms* p = new QueryParms(CMD_FROM_USER);
    p->get_ref(nullptr);
    p->setFlag(flags);
    p->setCmd(QueryJobsCmd);
    p->setUid(static_cast<uid_t>(asUid >= 0 ? asUid : static_cast<int>(getuid())));
    p->setName(string((asUser.empty() ? currentUserName() : asUser).c_str()));
    p->setTimeStamp(time(nullptr));
    for (const std::string& u : users) p->userList[p->userList.size()] = string(u.c_str());
    for (const std::string& j : jobs) p->jobList[p->jobList.size()] = string(j.c_str());
    for (const std::string& s : steps) p->stepList[p->stepList.size()] = string(s.c_str());
    // A daemon seals what it sends; a user's process holds no secret.
    enCryptData(p, p->encryptionData());
    auto c = connectTo(where_, port_);
    bool ok = c && c->send(Outgoing(QueryJobsCmd).put([p](QvStream& s) {
        Element* e = p;
        return s.route(e) != 0;
    }));
    p->rel_ref(nullptr);
    if (!ok) return std::nullopt;
    QvStream& s = c->stream();
    s.decode();
    std::vector<QueriedJob> out;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return std::nullopt;
        if (auto* i = dynamic_cast<IntegerElement*>(e)) {
            const bool end = i->value == 9;
            Element::discard(e);
            if (!end) return std::nullopt;
            break;
        }
        Job* j = dynamic_cast<Job*>(e);
        if (j == nullptr) {
            Element::discard(e);
            return std::nullopt;
        }
        j->get_ref(nullptr);
        QueriedJob q;
        q.id = j->id().c_str();
        if (j->credential()) q.owner = j->credential()->userName().c_str();
        JobStep::cursor_t cur = nullptr;
        for (Step* st = j->getFirstJobStep(cur); st; st = j->getNextJobStep(cur)) q.steps.push_back(st->id().c_str());
        j->rel_ref(nullptr);
        out.push_back(std::move(q));
    }
    s.skiprecord();
    c->endOfTransmission();
    return out;
}
