#pragma once
// qvfakedaemon: plays the keyboard daemon, the query helper or any daemon
// slot of a master in tests. It runs on the project's frame (no listener),
// loads the cluster secret as a daemon does, and keeps a journal in the
// central manager stand-in's key=value form, one line per event:
//
//   time=<s> event=start name=<argv0 base> pid=<pid> ppid=<pid> argv=<a,b,...>
//        path=<PATH> node=<QV_NODE_NAME>
//   time=<s> event=signal name=<...> pid=<pid> signal=<n>
//
// Journal and control file live in its "-c" directory, named after its
// argv[0] base: "<name>.journal" and "<name>.control". The control file is
// read at start and on every SIGUSR1; its lines:
//
//   exit=<code>     exit at once with that code
//   signal=<n>      die by signal n
//   send=<command>:<host>
//                   queue a time-out (66, 192 or 197) naming host to this
//                   node's master; journaled as event=sent
//   announce        played as Quarv_resource_mgr, Quarv_region_mgr or
//                   Quarv_negotiator: announce itself to this node's master
//                   (193, 189, 67) as those daemons do after their start;
//                   journaled as event=announced. Asked for, so that the
//                   tests that watch what reaches a node's daemons see only
//                   their own traffic.
//
// The master's port is MASTER_STREAM_PORT of the configuration that
// QV_MASTER_CFG names.
//
// SIGTERM ends it with 0 (journaled); SIGHUP, SIGINT, SIGQUIT and SIGUSR2 are
// journaled only.
#include <string>
#include <vector>

#include "fwork/QvNetProcess.h"

class FakeDaemon : public QvNetProcess {
public:
    int initialize(int argc, char** argv) override;
    int config() override;
    int startThreads() override;
    const char* myName() override { return name_.c_str(); }

    void handleSigterm() override;
    void handleSighup() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigusr1() override;
    void handleSigusr2() override;
    void set_sigs() override;

private:
    void journal(const std::string& line);
    void signalled(int sig);
    void applyControl();
    void readMasterPort();
    void announce();

    std::string name_ = "qvfakedaemon";
    std::string dir_ = ".";
    std::vector<std::string> argv_;
};
