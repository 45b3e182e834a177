#include "startd/StartdMigrateOrderInboundTransaction.h"

#include <cstring>

#include "config/QvMachine.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdMigrateParms.h"
#include "startd/StartdSendMigrationDataOutboundTransaction.h"
#include "startd/StartdStep.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

StartdMigrateOrderInboundTransaction::~StartdMigrateOrderInboundTransaction() = default;

void StartdMigrateOrderInboundTransaction::queueToDeparture(QvMachine* m, OutboundTransAction* t) {
    m->queueStartd(t);
}

void StartdMigrateOrderInboundTransaction::do_command() {
    static const char* fn = "virtual void StartdMigrateOrderInboundTransaction::do_command()";
    auto* p = new StartdMigrateParms;
    p->get_ref(fn);
    int answer = 0;
    bool failed = false;
    if (receiveData(p) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the migration order from %s.\n", fn, p->requestingMachine.data());
        failed = true;
    } else if (p->type == MigrateParms::MIGRATE_ABORT) {
        dprintfx(D_ALWAYS, "%s: received MIGRATE_ABORT for step %s\n", fn, p->stepId.data());
        Startd* d = Startd::theStartd;
        const int rc = d != nullptr ? d->startRemoveJob(p->stepId) : 0;
        if (rc < 0) {
            if (rc != -99)
                dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
                         Thread::active_thread_count(), strerror(-rc));
            dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
            StartdStep::exitProcess(1);
        }
        failed = true;
    } else {
        const string departure = p->fromHosts.size() > 0 ? p->fromHosts[0] : string();
        dprintfx(D_CKPT, "%s: received MIGRATE_START for step %s, departure node is %s\n", fn, p->stepId.data(),
                 departure.data());
        QvMachine* m = departure.empty() ? nullptr : QvMachine::find_machine(departure.data());
        if (m == nullptr) {
            dprintfx(D_ALWAYS, "%s Unable to send migrate update transaction to Startd on %s, machine object not found.\n",
                     p->stepId.data(), departure.data());
            failed = true;
        } else {
            queueToDeparture(m, new StartdSendMigrationDataOutboundTransaction(p));
            m->rel_ref(fn);
        }
        answer = 1;
    }
    stream->encode();
    status_ = send_ack(answer);
    if (failed) p->sendStartError(string());
    p->rel_ref(fn);
}
