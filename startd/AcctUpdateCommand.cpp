/*
 * Takes a snapshot of this machine's status of a step at construction and sends it later, when
 * do_command runs. The constructor copies the state and the usage into a Status of its own, so
 * later changes to the step's status object do not alter what is sent. do_command writes the parts
 * in a fixed order and then reads one integer as the answer. reInit looks at the same snapshot to
 * decide whether another attempt is worthwhile.
 */
#include "startd/AcctUpdateCommand.h"

#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/RouteDaemon.h"
#include "job/DispatchUsage.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
constexpr unsigned long long D_ACCT_ACK = 0x100000ULL;
constexpr unsigned long long D_ACCT_TRACE = 0x8000000000ULL;
}  // namespace

AcctUpdateCommand::AcctUpdateCommand(StartdStep* step) : HierarchicalOutboundTransaction(AcctUpdateCmd, step, 0, 0) {
    msg_prefix = "ACCT_SEND";
    origin(QV_XactStartd);
    destination(QV_XactSchedd);
    if (step == nullptr) return;
    const string local = HostResolver::localName();
    Status* mine = nullptr;
    if (QvMachine* m = QvMachine::find_machine(local.data())) {
        mine = step->machineStatus(*m);
        m->rel_ref(nullptr);
    }
    if (mine == nullptr) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot find status object for %s.\n", msg_prefix, step_id.data(), local.data());
        return;
    }
    dprintfx(D_ACCT_TRACE, "%s: Found (%s) status object for %s.\n", msg_prefix, mine->stateName(), local.data());
    status = new Status;
    status->state(mine->state());
    // A step without usage so far still gets an empty DispatchUsage here, so the snapshot has one
    // in either case.
    auto* du = new DispatchUsage;
    if (DispatchUsage* from = mine->dispatchUsage()) from->assign(*du);
    status->dispatchUsage(du);
}

AcctUpdateCommand::~AcctUpdateCommand() {
    delete status;
    status = nullptr;
}

void AcctUpdateCommand::do_command() {
    static const char* fn = "virtual void AcctUpdateCommand::do_command()";
    dprintfx(D_HIERARCHY, "%s: Entered\n", fn);
    if (status == nullptr || stream == nullptr) return;
    stream->routeFlag(routeFlag());
    stream->encode();
    const int known = remoteVersion();
    // A version of -1 means the peer's version is not known, and CurrentVersion is assumed. The
    // oldest version goes out only above 232: a peer at 232 gets step id, status and end of
    // record, a peer at 233 gets the extra field after the step id.
    const int peer_version = known == -1 ? CurrentVersion : known;
    bool ok = txStepId() != 0;
    if (ok && peer_version > 232) ok = txOldestVersion() != 0;
    // Each part is sent only if the ones before it went out, so the first failure ends the sending
    // but not the exchange.
    if (ok) ok = txStatus() != 0;
    if (ok) ok = txEndOfRecord() != 0;
    // The answer is read whatever happened before.
    int a = -1;
    stream->decode();
    const bool read = stream->route(a) != 0;
    if (read) stream->skiprecord();
    ack = a;
    if (!read) {
        dprintfx(D_ALWAYS, "%s: Error receiving acknowledgement for step %s.\n", msg_prefix, step_id.data());
        status_ = 0;
    } else if (a == -1) {
        dprintfx(D_ALWAYS, "%s: Schedd(%s) does not recognize step(%s).\n", msg_prefix, queueMachineName(),
                 step_id.data());
        // An answer of -1 is still an answer: the result depends on the sending alone, so a step
        // the schedd does not know counts as done once all parts went out.
        status_ = ok ? 1 : 0;
    } else {
        dprintfx(D_ACCT_ACK, "%s: sent to schedd for %s; acknowledgement received.\n", msg_prefix, step_id.data());
        status_ = ok ? 1 : 0;
    }
    dprintfx(D_HIERARCHY, "%s: Exiting at %d\n", fn, __LINE__);
}

int AcctUpdateCommand::reInit(int) {
    Startd* d = Startd::theStartd;
    // Shutdown is tested first, so even a terminated step's update is dropped then.
    if (d != nullptr && d->shutting_down.load()) return DEQUEUE;
    if (status == nullptr) return DEQUEUE;
    return status->isTerminated() ? RETRY : DEQUEUE;
}
