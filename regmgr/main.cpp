#include "regmgr/RegMgrDaemon.h"
#include "thread/SignalThread.h"

int main(int argc, char** argv) {
    // The daemon object starts timer threads: blocked before them, so that
    // the signal thread alone receives the signals.
    SignalThread::block_signals();
    auto* d = new RegMgrDaemon();
    d->main(argc, argv);
    delete d;
    return 0;
}
