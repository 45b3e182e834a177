#include "resmgr/ResMgrDaemon.h"
#include "thread/SignalThread.h"

int main(int argc, char** argv) {
    // The daemon object starts its RAS timer's thread: blocked before it, so
    // that the signal thread alone receives the signals.
    SignalThread::block_signals();
    auto* resd = new ResMgrDaemon();
    resd->main(argc, argv);
    delete resd;
    return 0;
}
