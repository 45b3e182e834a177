#include "master/MasterCkptOrderInboundTransaction.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>

#include "api/common/CkptParms.h"
#include "api/common/CkptTag.h"
#include "api/common/CkptUpdateData.h"
#include "api/common/CkptUpdateOutboundTransaction.h"
#include "api/common/CmdAuthentication.h"
#include "api/common/ZelmarCkptParms.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "master/Master.h"
#include "master/MasterCkptProgram.h"
#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

constexpr const char* Label = "MasterCkptOrder";

// A checkpoint program the master runs: listed from its start until it has
// ended and before it is reaped, so a pid signalled from the list is never
// another process's.
struct Listed {
    std::string step;
    pid_t pid = -1;
    bool softLimitExceeded = false;
};
std::mutex list_lock;
std::list<std::shared_ptr<Listed>> user_process_list;

// One accepted order on its way through the program.
struct Order {
    ZelmarCkptParms* parms = nullptr;
    time_t start = 0;
    std::string startd, schedd;
    ~Order() {
        if (parms != nullptr) parms->rel_ref(Label);
    }
};

void queueUpdate(CkptUpdateData* u, const std::string& host, bool toStartd) {
    auto* t = new CkptUpdateOutboundTransaction(u, toStartd ? -1 : 3);
    t->origin(QV_XactMaster);
    t->destination(toStartd ? QV_XactStartd : QV_XactSchedd);
    QvMachine* m = QvMachine::get_machine(host.c_str());
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "CKPT: No machine %s for the %s update of step %s; it is dropped.\n", host.c_str(),
                 u->eventName(), u->stepId.c_str());
        t->get_ref(Label);
        t->rel_ref(Label);
        return;
    }
    if (toStartd) m->queueStartd(t);
    else m->queueSchedd(t);
}

// A host this node can name: it resolves.
bool knownHost(const char* name) {
    if (name == nullptr || *name == '\0' || *name == '-') return false;
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    return HostResolver::addressOf(name, AF_INET, a, n) == 0;
}

std::string starterDir() {
    const std::string path = QvConfigReader::getString("STARTER", "").c_str();
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || path.size() > 10240) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void endUpdate(Order& o, int rc, const string& text) {
    auto* u = new CkptUpdateData();
    u->get_ref(Label);
    u->stepId = o.parms->stepId;
    u->event = CkptUpdateData::CKPT_STATUS;
    u->startTime = static_cast<int>(o.start);
    u->endTime = static_cast<int>(time(nullptr));
    u->returnCode = rc;
    u->ckptErrmsg(text);
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Schedd on %s.\n", u->eventName(),
             o.schedd.c_str());
    queueUpdate(u, o.schedd, false);
    u->rel_ref(Label);
}

void runCkptProcess(Order& o) {
    ZelmarCkptParms& p = *o.parms;
    const char* id = p.stepId.c_str();
    const std::string dir = starterDir();
    if (dir.empty()) {
        endUpdate(o, -1,
                  string("qv_zdcr-checkpoint: the starter's directory cannot be formed from the configured STARTER "
                         "path.\n"));
        return;
    }
    const int digit = nextZelmarCkptDigit(getZelmarCkptTag(p.ckptDir.c_str()));
    // No virtual-address server list exists in this cluster's configuration.
    const std::vector<std::string> argv =
        ckptProgramArgv(dir, p.jobId.c_str(), p.ckptDir.c_str(), digit, false, p.type);
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", line.c_str());
    CkptProgramUser user;
    const std::string who = ckptProgramUserOf(p.credential(), user);
    if (!who.empty()) {
        // As the child's failed credential change reports itself: exit 1
        // with the reason on standard error.
        endUpdate(o, 1, string(("qv_zdcr-checkpoint: " + who + ".\n").c_str()));
        return;
    }
    std::string logDir;
    if (dprintf_flag_is_set(D_CKPT)) {
        // The log directory, else the one the master's own log is in.
        logDir = QvConfigReader::getString("LOG", "").c_str();
        if (logDir.empty()) {
            const std::string own = QvConfigReader::getString("MASTER_LOG", "").c_str();
            const size_t slash = own.rfind('/');
            if (slash != std::string::npos && slash > 0) logDir = own.substr(0, slash);
        }
    }
    auto me = std::make_shared<Listed>();
    me->step = id;
    CkptProgramHooks hooks;
    hooks.started = [&](pid_t pid) {
        std::lock_guard<std::mutex> g(list_lock);
        me->pid = pid;
        user_process_list.push_back(me);
    };
    bool soft = false;
    hooks.ending = [&] {
        std::lock_guard<std::mutex> g(list_lock);
        soft = me->softLimitExceeded;
        user_process_list.remove(me);
        me->pid = -1;
    };
    CkptProgramResult r = runCkptProgram(user, argv, ckptProgramEnv(logDir), hooks);
    string text;
    if (r.pid < 0 || (r.startErrno != 0 && r.startStep != "execve" && r.startStep != "setgroups" &&
                      r.startStep != "setgid" && r.startStep != "setuid")) {
        dprintfToBuf(text, 0x82, 21, 18, "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                     dprintf_command(), "qv_zdcr-checkpoint", static_cast<long>(r.startErrno),
                     strerror(r.startErrno));
        endUpdate(o, -1, text);
        return;
    }
    const int st = r.waitStatus;
    dprintfx(D_CKPT, "CKPT: qv_zdcr-checkpoint exits with rc=%d, termsig=%d, coredump=%d.\n",
             WIFEXITED(st) ? WEXITSTATUS(st) : 0, WIFSIGNALED(st) ? WTERMSIG(st) : 0, (st & 0x80) != 0 ? 1 : 0);
    if (!r.out.empty()) dprintfx(D_CKPT, "%s: %s stdout messages:\n%s", id, "/qv_zdcr-checkpoint", r.out.c_str());
    if (!r.err.empty()) dprintfx(D_CKPT, "%s: %s stderr messages: %s", id, "/qv_zdcr-checkpoint", r.err.c_str());
    int rc;
    if (WIFEXITED(st)) {
        rc = WEXITSTATUS(st);
        if (r.startErrno != 0 && r.startStep == "execve") {
            dprintfToBuf(text, D_ALWAYS, "%s: Unable to exec. errno=%d [%s].\n", "qv_zdcr-checkpoint", r.startErrno,
                         strerror(r.startErrno));
        } else if (r.startErrno != 0) {
            // The change to the owner's ids failed in the child.
            text = string((std::string("qv_zdcr-checkpoint: ") + r.startStep + " failed: " + strerror(r.startErrno) +
                           ".\n")
                              .c_str());
            rc = 1;
        } else if (rc == 1 && soft) {
            const QvLimit& l = p.ckptTimeLimit2;
            dprintfToBuf(text, 0x82, 21, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                         dprintf_command(), l.name.length() > 0 ? l.name.c_str() : "ckpt_time_limit",
                         static_cast<long long>(l.soft), static_cast<long long>(l.hard));
        } else {
            text = string(r.err.c_str());
        }
    } else {
        rc = -1;
        dprintfToBuf(text, 0x82, 6, 16,
                     "%1$s: 2512-841 Checkpoint or migration failed because the process initiating the operation "
                     "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                     dprintf_command(), 0, WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    }
    endUpdate(o, rc, text);
}

void ckptProcessThread(void* arg) {
    std::unique_ptr<Order> o(static_cast<Order*>(arg));
    runCkptProcess(*o);
}

}  // namespace

MasterCkptOrderInboundTransaction::~MasterCkptOrderInboundTransaction() = default;

void MasterCkptOrderInboundTransaction::do_command() {
    dprintfx(D_CKPT, "CKPT: Received CkptOrder.\n");
    dprintfx(D_COMMAND, "@@@ CkptOrder\n");
    status_ = 0;
    auto* p = new ZelmarCkptParms();
    p->get_ref(Label);
    auto* u = new CkptUpdateData();
    u->get_ref(Label);
    const char* from = machine != nullptr ? machine->name().c_str() : "";
    std::string reason;
    int line = 0;
    std::string startd, schedd;
    stream->decode();
    Element* e = p;
    const bool read = Element::route_decode(*stream, e) && e == p;
    if (e != nullptr && e != p) Element::discard(e);
    if (read) stream->skiprecord();
    const PeerIdentity* who = StreamSecurity::peerOf(*stream);
    // The program runs as the credential the order carries: only a daemon's
    // sealed order is taken.
    if (!read) {
        reason = "Unable to receive CkptParms object.";
        line = __LINE__;
    } else if (who == nullptr || !who->isDaemon() || checkCmdParms(*stream, p) != 0) {
        dprintfx(D_ALWAYS, "CKPT: CkptOrder for step %s from %s refused: not a daemon's sealed order.\n",
                 p->stepId.c_str(), from);
        u->rel_ref(Label);
        p->rel_ref(Label);
        return;
    } else if (p->stepId.length() == 0) {
        reason = "Unable to receive job step id.";
        line = __LINE__;
    } else if (p->requestingMachine.length() == 0 || machine == nullptr) {
        reason = "Unable to receive requesting machine.";
        line = __LINE__;
    } else if (p->jobId.length() == 0) {
        reason = "Unable to receive Zelmar jobid.";
        line = __LINE__;
    } else if (!knownHost(p->scheddHost.c_str())) {
        reason = "Unable to receive name of job manager machine.";
        line = __LINE__;
    }
    // Updates go to the startd the order came from, whatever it names.
    if (read && machine != nullptr) startd = machine->name().c_str();
    if (reason.empty()) {
        const std::string bad = checkCkptOrderValues(*p);
        if (!bad.empty() && p->type != CkptParms::CKPT_ABORT) {
            reason = "Unsafe order: " + bad + ".";
            line = __LINE__;
        }
    }
    if (!reason.empty()) {
        string msg;
        dprintfToBuf(msg, 0x82, 6, 44,
                     "%1$s: 2512-753 Checkpoint of job step %2$s failed due to an internal error (\"%3$s\", File: "
                     "%4$s, Line: %5$d).\n",
                     dprintf_command(), read && p->stepId.length() > 0 ? p->stepId.c_str() : "<unknown>", reason.c_str(),
                     __FILE__, line);
        if (!read || p->type != CkptParms::CKPT_ABORT) {
            if (read && p->stepId.length() > 0 && !startd.empty()) {
                u->event = CkptUpdateData::CKPT_START_FAIL;
                u->stepId = p->stepId;
                u->ckptErrmsg(msg);
                dprintfx(D_ALWAYS, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
                         u->eventName(), startd.c_str(), msg.c_str());
                queueUpdate(u, startd, true);
            } else {
                dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s",
                         msg.c_str());
            }
        }
        u->rel_ref(Label);
        p->rel_ref(Label);
        return;
    }
    schedd = p->scheddHost.c_str();
    dprintfx(D_CKPT, "CKPT: CkptOrder: step=%s, startd=%s schedd=%s.\n", p->stepId.c_str(), startd.c_str(),
             schedd.c_str());
    if (p->type == CkptParms::CKPT_ABORT) {
        std::lock_guard<std::mutex> g(list_lock);
        for (const auto& l : user_process_list) {
            if (l->step != p->stepId.c_str() || l->pid <= 0) continue;
            dprintfx(D_CKPT, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n", p->stepId.c_str(),
                     static_cast<int>(l->pid));
            if (p->softLimitExceeded != 0) l->softLimitExceeded = true;
            // Listed means not reaped: the pid is still the program's.
            ::kill(l->pid, SIGINT);
            break;
        }
        u->rel_ref(Label);
        p->rel_ref(Label);
        return;
    }
    auto* o = new Order;
    o->parms = p;
    o->start = time(nullptr);
    o->startd = startd;
    o->schedd = schedd;
    u->event = CkptUpdateData::CKPT_START;
    u->stepId = p->stepId;
    u->startTime = static_cast<int>(o->start);
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n", u->eventName(),
             startd.c_str());
    queueUpdate(u, startd, true);
    u->rel_ref(Label);
    const int rc = Thread::start(Thread::default_attrs, &ckptProcessThread, o, Thread::UNCONTROLLED_THREAD,
                                 "MasterCkptOrderInboundTransaction::ckptProcessThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "CKPT: Unable to start the checkpoint thread of step %s, rc = %d.\n", p->stepId.c_str(),
                 rc);
        delete o;
    }
}

namespace masterckpt {

int terminateAll() {
    std::lock_guard<std::mutex> g(list_lock);
    int n = 0;
    for (const auto& l : user_process_list) {
        if (l->pid <= 0) continue;
        dprintfx(D_ALWAYS, "%s: Sending SIGTERM to pid %lld.\n", "Master::terminateUserProcesses",
                 static_cast<long long>(l->pid));
        if (::kill(l->pid, SIGTERM) == 0) ++n;
    }
    return n;
}

int listed(const std::string& step) {
    std::lock_guard<std::mutex> g(list_lock);
    int n = 0;
    for (const auto& l : user_process_list) n += l->step == step;
    return n;
}

}  // namespace masterckpt

void Master::terminateUserProcesses() { masterckpt::terminateAll(); }
