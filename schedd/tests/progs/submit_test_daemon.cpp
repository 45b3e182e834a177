// A schedd on the frame that serves job numbers (30), job arrival (34),
// queries (31), the job list (25), the history (49) and executables (59)
// over a real spool, for the submission tests.
//
//   submit_test_daemon -d spool [-u path] [-p port] [-c cm-port] [-n cm-port] [-D] [-v]
//                      [-H history-file] [-E default:freq,freq,...]
//
// Prints "path P" / "port N" once listening, "ready" once the spool is read
// back, "event add JOBID SCHEDULER" per add-job event and "mail TO: TEXT"
// per mail. -D starts it drained; -c sends new-job reports to a central
// manager on that loopback port (the job-update queue); -n gives the daemon
// its own central manager queue on another port. -E turns the energy
// functions on with coefficients for those frequencies (the default one's
// all zero) and no database.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "energy/QvCoEfficients.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/FrameworkDebug.h"
#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/testing/TestDaemonIo.h"
#include "job/AddJobRmEvent.h"
#include "schedd/GetHistoryInboundTransaction.h"
#include "schedd/GetJobidInboundTransaction.h"
#include "schedd/JobArrivedInboundTransaction.h"
#include "schedd/QueryInboundTransaction.h"
#include "schedd/EnableNegotiatorQueueInboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/SendAllJobsInboundTransaction.h"
#include "schedd/SendExecutableInboundTransaction.h"
#include "schedd/ScheddSpool.h"
#include "util/Printer.h"

namespace {

using test_daemon::say;

class SubmitDaemon : public RkDaemon {
public:
    int initialize(int argc, char** argv) override {
        int c;
        while ((c = getopt(argc, argv, "d:u:p:c:n:DvH:E:")) != -1) {
            switch (c) {
            case 'd': spool_dir_ = optarg; break;
            case 'u': listeners_.path = optarg; break;
            case 'p': listeners_.port = std::atoi(optarg); break;
            case 'c': cm_port_ = std::atoi(optarg); break;
            case 'n': negotiator_port_ = std::atoi(optarg); break;
            case 'D': drained_ = true; break;
            case 'v': verbose_ = true; break;
            case 'H': history_ = optarg; break;
            case 'E': energy_ = optarg; break;
            default: return 2;
            }
        }
        listeners_.pathMode = 0777;
        // The frame's own start-up: this daemon reads no schedd configuration.
        int rc = QvNetProcess::initialize(argc, argv);
        if (rc != 0) return rc;
        command_table->initCmd(GetJobidCmd, "GetJobid", CommandDriver<GetJobidInboundTransaction>::run);
        command_table->initCmd(JobArrivedCmd, "JobArrived", CommandDriver<JobArrivedInboundTransaction>::run);
        command_table->initCmd(QueryJobsCmd, "Query", CommandDriver<QueryInboundTransaction>::run);
        command_table->initCmd(SendAllJobsCmd, "SendAllJobs", CommandDriver<SendAllJobsInboundTransaction>::run);
        command_table->initCmd(EnableNegotiatorQueue, "EnableNegotiatorQueue",
                               CommandDriver<EnableNegotiatorQueueInboundTransaction>::run);
        command_table->initCmd(GetHistoryCmd, "GetHistory", CommandDriver<GetHistoryInboundTransaction>::run);
        command_table->initCmd(SendExecutableCmd, "SendExecutable",
                               CommandDriver<SendExecutableInboundTransaction>::run);
        return 0;
    }

    int config() override {
        int rc = QvNetProcess::config();
        if (rc != 0) return rc;
        RkJob::installCreator();
        RkStep::installCreator();
        spool().spoolDirectory(string(spool_dir_.c_str()));
        if (createReservationQueue() | createJobQueue() | createFairShareQueue()) return 1;
        if (drained_) scheddState(scheddDrained);
        if (!history_.empty()) {
            processFlags(KeepJobHistory);
            jobHistoryFile(string(history_.c_str()));
        }
        administrators({"root"});
        if (!energy_.empty()) {
            const int def = std::atoi(energy_.c_str());
            auto* c = new QvCoEfficients();
            int nominal = 0;
            for (const char* p = std::strchr(energy_.c_str(), ':'); p != nullptr; p = std::strchr(p, ',')) {
                const int f = std::atoi(++p);
                const double v = f == def ? 0 : 1;
                c->addRow(f, v, v, v, v, v, v);
                if (f > nominal) nominal = f;
            }
            coefficients(c);
            defaultFrequency(def);
            nominalFrequency(nominal);
            energyEnabled(true);
        }
        if (cm_port_ > 0) {
            auto* q = new MachineStreamQueue("negotiator", cm_port_, AfInet, MachineQueue::QV_TOL);
            Machine* cm = Machine::get_machine("localhost");
            jobUpdateQueue(q, cm);
            q->rel_ref(nullptr);
            cm->rel_ref(nullptr);
        }
        // A central manager queue of its own, apart from the job updates.
        if (negotiator_port_ > 0) {
            Machine* cm = Machine::get_machine("localhost");
            setNegotiatorQueue(new MachineStreamQueue("negotiator", negotiator_port_, AfInet, MachineQueue::QV_TOL), cm);
            cm->rel_ref(nullptr);
        }
        return 0;
    }

    int startThreads() override {
        if (readReservationQueue() | readJobQueue() | readFairShareQueue()) return 1;
        requeueAllSteps();
        say("ready");
        return test_daemon::startListeners(*this, listeners_);
    }

    void init_printer() override {
        if (verbose_ && Printer::defPrinter()) Printer::defPrinter()->setDebugFlags(D_ALWAYS | 0x20000 | 0x100000);
    }

    void queueSchedulerEvent(RmEvent* e) override {
        if (auto* add = dynamic_cast<AddJobRmEvent*>(e))
            say("event add " + std::string(add->job()->id().c_str()) + " " + add->schedulerId().c_str());
        RkDaemon::queueSchedulerEvent(e);
    }

    void mailUsers(const std::string& to, const std::string& text) override { say("mail " + to + ": " + text); }

private:
    std::string spool_dir_;
    test_daemon::Listeners listeners_;
    int cm_port_ = -1;
    int negotiator_port_ = -1;
    bool drained_ = false;
    bool verbose_ = false;
    std::string history_;
    std::string energy_;
};

}  // namespace

int main(int argc, char** argv) {
    SubmitDaemon d;
    return d.main(argc, argv);
}
