#include "startd/StartdMigrateUpdateData.h"

#include "api/common/MigrateUpdateOutboundTransaction.h"
#include "config/QvMachine.h"
#include "fwork/MachineQueue.h"
#include "fwork/RouteDaemon.h"
#include "job/Job.h"
#include "job/Status.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

StartdMigrateUpdateData::~StartdMigrateUpdateData() = default;

int StartdMigrateUpdateData::processMigrateEnd(Step* step) {
    auto* s = dynamic_cast<StartdStep*>(step);
    if (s == nullptr) return 0;
    if (migrateReturnCode != MIGRATE_FAILED) {
        _record_event = 2;
        Startd* d = Startd::theStartd;
        const int rc = d != nullptr ? d->startRemoveJob(s->id()) : 0;
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
            StartdStep::exitProcess(1);
        }
        return 0;
    }
    MachineQueue* q = s->unixStreamQueue();
    if (q != nullptr) q->enQueue(new MigrateUpdateOutboundTransaction(this, QV_XactStartd, QV_XactStarter), nullptr);
    return 0;
}

int StartdMigrateUpdateData::processMigrateMessage(Step* step) {
    static const char* fn = "virtual int StartdMigrateUpdateData::processMigrateMessage(Step*)";
    auto* s = dynamic_cast<StartdStep*>(step);
    if (s == nullptr || s->migrating() != 1) return 0;
    const string& host = s->ckptCmdMachine();
    QvMachine* m = host.empty() ? nullptr : QvMachine::find_machine(host.data());
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "%s Unable to send migrate message transaction to host %s, machine object not found.\n",
                 stepId.data(), host.data());
        return 0;
    }
    m->queueTransaction(new MigrateUpdateOutboundTransaction(this, QV_XactStartd, QV_XactAPI), "API",
                        s->ckptCmdPort(), SockStream);
    m->rel_ref(fn);
    return 0;
}

void StartdMigrateUpdateData::sendToJobManager(const StartdStep& s) {
    static const char* fn = "void StartdMigrateUpdateData::sendToJobManager(const StartdStep&)";
    Job* j = const_cast<StartdStep&>(s).job();
    const string host = j != nullptr ? j->scheddHost() : string();
    QvMachine* schedd = host.empty() ? nullptr : QvMachine::find_machine(host.data());
    if (schedd == nullptr) {
        dprintfx(D_ALWAYS, "%s Unable to send migrate update transaction to job manger on %s, machine object not found.\n",
                 stepId.data(), host.data());
        // Nobody took the update: it goes with this call.
        get_ref(fn);
        rel_ref(fn);
        return;
    }
    schedd->queueSchedd(new MigrateUpdateOutboundTransaction(this, QV_XactStartd, QV_XactSchedd));
    schedd->rel_ref(fn);
}

// The arrival node's reports while its step is held back (see processStatus).
void StartdStep::sendMigrateReady() {
    auto* u = new StartdMigrateUpdateData;
    u->stepId = id();
    u->event = MigrateUpdateData::MIGRATE_READY;
    u->migrateReturnCode = MigrateUpdateData::MIGRATE_OK;
    u->sendingProcess = MigrateUpdateData::UPDATE_FROM_STARTD;
    u->sendToJobManager(*this);
}

void StartdStep::sendMigrateFailed() {
    auto* u = new StartdMigrateUpdateData;
    u->stepId = id();
    u->event = MigrateUpdateData::MIGRATE_END;
    u->migrateReturnCode = MigrateUpdateData::MIGRATE_FAILED;
    u->sendingProcess = MigrateUpdateData::UPDATE_FROM_STARTD;
    if (Status* st = status()) {
        int cursor = 0;
        for (const string* m = st->firstMessage(cursor); m != nullptr; m = st->nextMessage(cursor))
            u->migrateMsg += *m;
    }
    u->sendToJobManager(*this);
}
