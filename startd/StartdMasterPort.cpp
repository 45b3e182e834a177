#include "startd/StartdMasterPort.h"

#include "startd/SendMasterPortOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "thread/Semaphore.h"
#include "util/dprintf.h"

StartdMasterPort::StartdMasterPort() = default;
StartdMasterPort::~StartdMasterPort() = default;

HierMasterPort* StartdMasterPort::allocStartdMasterPort() { return new StartdMasterPort(); }

void StartdMasterPort::install() { HierMasterPort::_allocFcn = &StartdMasterPort::allocStartdMasterPort; }

void StartdMasterPort::deliver(Semaphore* sem, int& status, HierarchicalCommunique&) {
    static const char* fn = "virtual void StartdMasterPort::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    dprintfx(D_DAEMON, "H_SENDPORT: StartdMasterPort::deliver is called.\n");
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr ? d->Starters.getEntry(stepId()) : nullptr;
    status = 3;
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "H_SENDPORT: Unable to locate job data for step %s. Can't contact starter.\n",
                 stepId().data());
        if (sem != nullptr) sem->v();
        return;
    }
    s->enQueue(new SendMasterPortOutboundTransaction(s, masterPort(), masterHost()), StartdMachine::local());
    StartdStep::relRef(s, fn, __LINE__);
    if (sem != nullptr) sem->v();
}
