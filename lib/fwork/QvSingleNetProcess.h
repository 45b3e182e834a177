#pragma once
// The process object of a single-threaded program: a command, a helper
// program or the configurator. It has the frame of QvNetProcess without its
// threads: main runs initialize, config and set_sigs on the caller's thread
// and returns, leaving the program to do its work and end. No signal is
// blocked and no signal thread, listener or timer is started, so the
// program's signals keep their default actions.
//
// While such a process object lives, the machine queues have no sender
// thread: queuing a transaction runs it, with all its attempts, on the
// caller's thread before the call returns.
#include "fwork/QvNetProcess.h"
#include "util/String.h"

class QvConfig;

class QvSingleNetProcess : public QvNetProcess {
public:
    QvSingleNetProcess();
    ~QvSingleNetProcess() override;

    // The configuration object of the process (set by the derived process's
    // config; the process that sets it releases it). Null when none was read.
    static QvConfig* theConfig;

    // initialize, config and set_sigs, in order: the first nonzero result,
    // else 0. Makes the standard error the default printer when there is
    // none.
    int main(int argc, char** argv) override;

    // No listeners, no signal routing.
    int startThreads() override { return 0; }
    void set_sigs() override {}
    const char* netprocessService() override { return nullptr; }
    int netprocessStreamPort() override { return 0; }

    // The log settings such a process has.
    virtual string get_debugflags() { return debug_flags; }
    virtual int get_max_log_size() { return 65536; }
    virtual int get_max_logbuffer_size() { return 0; }
    virtual int get_trunc_on_open() { return 0; }

    const char* myName() override { return "QvNetProcess"; }

    // Signals are not routed to the process object.
    void handleSigquit() override {}
    void handleSigint() override {}
    void handleSigterm() override {}
    void handleSighup() override {}

protected:
    string debug_flags;
};
