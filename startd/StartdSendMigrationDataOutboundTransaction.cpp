/*
 * Asks the departure startd for a migrating step and makes the step this node's own. do_command
 * sends the step id, waits for the acknowledgement, decodes the job and the tree fields, finds the
 * step by its id and hands it to acceptStep. Failures after the stream check end in a non-empty
 * message, which goes out through sendStartError; an empty message with a step is the mark of
 * success.
 */
#include "startd/StartdSendMigrationDataOutboundTransaction.h"

#include <cerrno>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/RouteDaemon.h"
#include "job/Job.h"
#include "job/QvNetworkUsage.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdMigrateParms.h"
#include "startd/StartdStep.h"
#include "util/Catalog.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
string format(const char* text, const char* a, const char* b = nullptr) {
    char buf[1024];
    // Longer text is cut at 1023 characters. The null default of b is passed on as well, so a call
    // without b needs a text with one conversion only.
    snprintf(buf, sizeof buf, text, a, b);
    return string(buf);
}
}  // namespace

StartdSendMigrationDataOutboundTransaction::StartdSendMigrationDataOutboundTransaction(StartdMigrateParms* p)
    : OutboundTransAction(MigrateDataCmd, SockStream), _step_id(p->stepId), _migrate_parms(p) {
    // Keeps the parameters alive while the transaction waits in its queue; the destructor gives
    // the reference back.
    _migrate_parms->get_ref("StartdSendMigrationDataOutboundTransaction");
    origin(QV_XactStartd);
    destination(QV_XactStartd);
}

StartdSendMigrationDataOutboundTransaction::~StartdSendMigrationDataOutboundTransaction() {
    // The accepted step holds the job on its own.
    if (_job != nullptr) _job->rel_ref("~StartdSendMigrationDataOutboundTransaction");
    _migrate_parms->rel_ref("~StartdSendMigrationDataOutboundTransaction");
}

int StartdSendMigrationDataOutboundTransaction::reInit(int) {
    _migrate_parms->sendStartError(
        format("%s: Cannot receive job step %s from Startd.\n", dprintf_command(), _step_id.data()));
    return DEQUEUE;
}

bool StartdSendMigrationDataOutboundTransaction::acceptStep(StartdStep* s, string& message) {
    static const char* fn = "bool StartdSendMigrationDataOutboundTransaction::acceptStep(StartdStep*, string&)";
    // The id comes first, because initialize turns down a step whose id cannot name its files.
    s->createId();
    s->migrating(1);
    s->arrivalNode(true);
    // 1 means refusal here, while accept_start_job_request below answers 1 for acceptance.
    if (s->initialize() == 1) {
        message = format("%s: Step %s cannot be prepared on this node.\n", dprintf_command(), _step_id.data());
        return false;
    }
    Startd* d = Startd::theStartd;
    const int networks = d != nullptr ? d->getNumberOfNetworks() : 0;
    s->numberOfNetworks(networks);
    dprintfx(D_NETWORKS, "NVX: %s: Set number_of_networks=%d for %s\n", fn, networks, s->id().data());
    const int accepted = s->accept_start_job_request();
    s->okToSendMigrateReady(true);
    // A 2, the answer for a repeated order, is a refusal here just like 0 and -1.
    if (accepted != 1) {
        message = format("%s: Step %s cannot be accepted on this node.\n", dprintf_command(), _step_id.data());
        return false;
    }
    s->initSequenceVectors();
    if (d == nullptr || d->Starters.addEntry(s) != 1) {
        message = format("%s: Step %s cannot be entered on this node.\n", dprintf_command(), _step_id.data());
        return false;
    }
    // The step is in the starter table by now, and nothing below turns the acceptance back. The
    // saved network ids are put back before buildLocalNetworks runs.
    for (QvNetworkUsage* u : s->networkUsages()) u->setNetworkId(u->savedNetworkId());
    s->alertNTBLsources();
    s->buildLocalNetworks();
    return true;
}

void StartdSendMigrationDataOutboundTransaction::do_command() {
    static const char* fn = "virtual void StartdSendMigrationDataOutboundTransaction::do_command()";
    const char* departure = _migrate_parms->fromHosts.size() > 0 ? _migrate_parms->fromHosts[0].data() : "";
    const string lost = format("%s: Cannot receive job step %s from Startd.\n", dprintf_command(), _step_id.data());
    string message;
    StartdStep* step = nullptr;
    bool failed = false;
    // Nothing is reported from here; reInit sends the error for a request that could not be
    // delivered.
    if (stream == nullptr) {
        setStatus(0);
        return;
    }
    stream->routeFlag(MigrationDataRoute);
    stream->encode();
    dprintfx(D_CKPT, "%s Sending request for job step %s to %s.\n", fn, _step_id.data(), departure);
    int ack = -1;
    if (!stream->route(_step_id) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step id to Startd for step %s, errno = %d\n", fn, _step_id.data(), errno);
        failed = true;
    } else {
        stream->decode();
        if (!stream->route(ack) || !stream->skiprecord()) {
            dprintfx(D_ALWAYS, "%s: Cannot receive ack from Startd for step %s, errno = %d\n", fn, _step_id.data(),
                     errno);
            failed = true;
        } else if (ack != 0) {
            failed = true;
        }
    }
    string parent;
    Vector<string> children(0, 5);
    int level = 0;
    if (!failed) {
        // The reference is taken before decoding, so the destructor has one to release whether or
        // not the decoding works.
        _job = new Job;
        _job->get_ref(fn);
        Element* e = _job;
        int ok = 0;
        {
            StartdMachine::ForeignJob foreign;
            ok = Element::route_decode(*stream, e);
        }
        // The tree fields travel in the job's record: read before the step
        // starts, so it never runs without its place in the tree.
        if (ok) ok = stream->route(parent) && stream->route(children) && stream->route(level);
        stream->skiprecord();
        if (!ok) failed = true;
    }
    if (failed) {
        message = lost;
        dprintfx(D_ALWAYS, "%s", message.data());
    } else {
        JobStep::cursor_t c = nullptr;
        for (Step* s = _job->getFirstJobStep(c); s != nullptr; s = _job->getNextJobStep(c)) {
            if (s->id() == _step_id) {
                // A step of another class gives null and is reported as not found.
                step = dynamic_cast<StartdStep*>(s);
                break;
            }
        }
        if (step == nullptr) {
            message = format("%s: Can not find the step\n", fn);
            dprintfx(D_ALWAYS, "%s", message.data());
        } else {
            // initialize looks for this node among the step's machines and refuses the step
            // without it. The find keeps a machine that came with the job from being entered
            // twice.
            if (QvMachine* m = QvMachine::get_machine(HostResolver::localName().data())) {
                UiLink<QvMachine>* cursor = nullptr;
                if (!step->machineStatus().find(*m, cursor)) step->machineStatus().insert_last(*m, cursor);
            }
            StartdStep::getRef(step, fn, __LINE__);
            // acceptStep sets this mark itself, so a step that carries it beforehand is turned
            // down.
            if (step->migrating() == 1) {
                message = format(Catalog::text(6, 12,
                                               "%1$s: 2512-837 Request to checkpoint or migrate job step %2$s is "
                                               "ignored, a checkpoint or migration is pending or already is in "
                                               "progress.\n"),
                                 dprintf_command(), _step_id.data());
                dprintfx(D_ALWAYS, "%s", message.data());
            } else {
                // These fields must be set before acceptStep, because accept_start_job_request
                // writes the parent, the level and the children to the status file.
                step->lock(fn, __LINE__);
                step->allChildren(children);
                step->parentNode(parent);
                step->level(level);
                step->unlock(fn, __LINE__);
                dprintfx(D_CKPT, "%s: Parent node is set to %s for step %s\n", fn, parent.data(), _step_id.data());
                if (acceptStep(step, message)) message = "";
                else dprintfx(D_ALWAYS, "%s", message.data());
            }
        }
    }
    if (message.empty() && step != nullptr) {
        StartdStep::relRef(step, fn, __LINE__);
        return;
    }
    if (step != nullptr) {
        step->lock(fn, __LINE__);
        // Takes back the mark set by acceptStep, since the step does not start here.
        step->migrating(0);
        step->unlock(fn, __LINE__);
        StartdStep::relRef(step, fn, __LINE__);
    }
    _migrate_parms->sendStartError(message);
}
