// A daemon on the frame for the transport security tests.
//
//   security_test_server [-p port] [-u path] [-n node-name] [-v]
//
// Serves command 22 (daemons only; answers 4242) and command 31 (users too:
// command parameters, checked, answered 1 when accepted and -1 when
// refused). Prints "port N" / "path P" once listening, "reset from KIND NAME
// uid U" for each 22, "parms from KIND NAME uid U accepted|refused" for each
// 31, and "counters NAME connections C failed F" per peer when it ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/common/CkptParms.h"
#include "api/common/CmdAuthentication.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/FrameworkDebug.h"
#include "fwork/HostResolver.h"
#include "fwork/InboundTransAction.h"
#include "fwork/InetListenInfo.h"
#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "fwork/StreamSecurity.h"
#include "fwork/UnixListenInfo.h"
#include "fwork/testing/TestDaemonIo.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "util/Printer.h"

namespace {

using test_daemon::say;

// Describes the peer as kind, name and uid, for example "user alice uid 1234". An empty name
// becomes "-" and a stream without an identity gives the same number of words, so the printed
// lines keep one shape. The cast to int shows a uid of all one bits as -1.
std::string who(QvStream& s) {
    const PeerIdentity* p = StreamSecurity::peerOf(s);
    if (!p) return "unknown - uid -1";
    std::string kind = p->isDaemon() ? "daemon" : p->isUser() ? "user" : "unknown";
    return kind + " " + (p->userName.empty() ? "-" : p->userName) + " uid " + std::to_string(static_cast<int>(p->uid));
}

// Drops a null machine, so the handlers can pass their machine on without testing it.
void notePeer(Machine* m) {
    if (m) test_daemon::notePeer(m);
}

// Answers 4242 without reading any fields of the request. As in the other handlers, status_ is set
// to 0 when the exchange itself fails.
class ResetInbound : public InboundTransAction {
public:
    ResetInbound(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        say("reset from " + who(*stream));
        notePeer(machine);
        if (!send_ack(4242)) status_ = 0;
    }
};

// Reads loose command parameters in a fixed order: command, uid, name, stamp, number of seal
// words, then the words. A sender has to write them in that same order and with the same widths.
class ParmsInbound : public InboundTransAction {
public:
    ParmsInbound(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        notePeer(machine);
        int command = 0, uid = -1;
        std::string name;
        int64_t stamp = 0;
        unsigned n = 0;
        stream->decode();
        // The count comes from the peer, so it is limited before the vector is sized by it: at
        // most 64 words are allocated. Zero is allowed and leaves the seal empty, which the check
        // below then judges.
        if (!stream->route(command) || !stream->route(uid) || !stream->route(name) || !stream->route(stamp) ||
            !stream->route(n) || n > 64) {
            // A record that cannot be read gets no answer, whereas parameters that were read but
            // refused are answered with -1.
            status_ = 0;
            return;
        }
        std::vector<unsigned int> seal(n);
        for (unsigned& w : seal)
            if (!stream->route(w)) {
                status_ = 0;
                return;
            }
        // The stream goes along with the fields because the verdict can depend on who is at the
        // other end as well as on the seal.
        int rc = StreamSecurity::checkCmdParms(*stream, command, uid, name.c_str(), static_cast<time_t>(stamp), seal);
        say("parms from " + who(*stream) + (rc == 0 ? " accepted" : " refused"));
        if (!send_ack(rc == 0 ? 1 : -1)) status_ = 0;
    }
};

// Takes the parameters as one routed object instead of loose fields, and has them judged by the
// checkCmdParms overload for such objects.
class OrderInbound : public InboundTransAction {
public:
    OrderInbound(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        notePeer(machine);
        Element* e = nullptr;
        stream->decode();
        if (!Element::route_decode(*stream, e)) {
            status_ = 0;
            return;
        }
        // An object of another type may decode well and still give null here. It is then refused
        // and reported with "?" for a name.
        auto* p = dynamic_cast<CkptParms*>(e);
        int rc = p ? checkCmdParms(*stream, p) : -1;
        say("order of " + std::string(p ? p->getName().data() : "?") + " from " + who(*stream) +
            (rc == 0 ? " accepted" : " refused"));
        // Comes after the report, which reads the name out of the object, and goes through e so
        // that an object of an unexpected type is released too.
        Element::discard(e);
        if (!send_ack(rc == 0 ? 1 : -1)) status_ = 0;
    }
};

// Receives a whole job and lets deCryption decide whether this peer may send it. A refusal is
// answered with 0 here, not with -1 as for parameters and orders.
class JobInbound : public InboundTransAction {
public:
    JobInbound(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        notePeer(machine);
        Element* e = nullptr;
        stream->decode();
        if (!Element::route_decode(*stream, e)) {
            status_ = 0;
            return;
        }
        auto* job = dynamic_cast<Job*>(e);
        int rc = job ? deCryption(job) : -1;
        // The condition covers both a failed cast and a job without a credential. The name is
        // copied into a string, so it does not depend on the job once that is discarded.
        std::string owner = job && job->credential() ? job->credential()->userName().data() : "?";
        say("job of " + owner + " from " + who(*stream) + (rc == 0 ? " accepted" : " refused"));
        Element::discard(e);
        if (!send_ack(rc == 0 ? 1 : 0)) status_ = 0;
    }
};

class SecureServer : public QvNetProcess {
public:
    // Reads the options first, so the local node name is already set when the base class
    // initializes; an unknown option returns 2 before that happens. The handlers are entered in
    // command_table only after the base has returned 0.
    int initialize(int argc, char** argv) override {
        int c;
        while ((c = getopt(argc, argv, "p:u:n:v")) != -1) {
            switch (c) {
            case 'p': listeners_.port = std::atoi(optarg); break;
            case 'u': listeners_.path = optarg; break;
            case 'n': HostResolver::setLocalName(optarg); break;
            case 'v': verbose_ = true; break;
            default: return 2;
            }
        }
        int rc = QvNetProcess::initialize(argc, argv);
        if (rc == 0) {
            command_table->initCmd(ScheddResetCmd, "ScheddReset", CommandDriver<ResetInbound>::run);
            command_table->initCmd(QueryJobsCmd, "Query", CommandDriver<ParmsInbound>::run);
            command_table->initCmd(CkptOrderCmd, "CkptOrder", CommandDriver<OrderInbound>::run);
            command_table->initCmd(JobArrivedCmd, "JobArrived", CommandDriver<JobInbound>::run);
        }
        return rc;
    }

    int startThreads() override {
        // The mode has to be set before startListeners receives the settings.
        listeners_.pathMode = 0666;  // users reach this socket
        return test_daemon::startListeners(*this, listeners_);
    }

    void init_printer() override {
        // Turns on all debug flags but D_CATALOG, and only with -v and when a default printer
        // exists.
        if (verbose_ && Printer::defPrinter()) Printer::defPrinter()->setDebugFlags(~0ULL & ~D_CATALOG);
    }

private:
    test_daemon::Listeners listeners_;
    bool verbose_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    int rc;
    {
        SecureServer server;
        rc = server.main(argc, argv);
    }
    test_daemon::printCounters([](TransActionCounter& c) {
        return "connections " + std::to_string(c.getData(TOTAL_CONNECTIONS)) + " failed " +
               std::to_string(c.getData(FAILED_CONNECTIONS));
    });
    return rc;
}
