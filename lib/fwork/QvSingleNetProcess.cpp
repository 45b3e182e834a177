#include "fwork/QvSingleNetProcess.h"

#include "fwork/MachineQueue.h"
#include "thread/Thread.h"
#include "util/Printer.h"
#include "util/PrinterToStderr.h"

QvConfig* QvSingleNetProcess::theConfig = nullptr;

QvSingleNetProcess::QvSingleNetProcess() { MachineQueue::runOnCallersThread(true); }

QvSingleNetProcess::~QvSingleNetProcess() { MachineQueue::runOnCallersThread(false); }

int QvSingleNetProcess::main(int argc, char** argv) {
    Thread::init_origin_thread();
    if (Printer::defPrinter() == nullptr) Printer::setDefPrinter(new Printer(new PrinterToStderr, D_ALWAYS));
    int rc = initialize(argc, argv);
    if (rc != 0) return rc;
    rc = config();
    if (rc != 0) return rc;
    set_sigs();
    return 0;
}
