/*
 * Takes a request to migrate a running step, passes it through a chain of checks and starts the
 * migration if none refuses it. do_command finds and locks the step record and copies the
 * request's lists into members; assign_resources then validates them and builds the migration
 * nodes that RkStep::startMigration walks to order the arrivals. Position i means the same pair in
 * the departure list, the arrival list, the arrival data and the found machines, so none of them
 * may be reordered alone. A refusal leaves its text in msg, and a single exit path sends msg and
 * the result.
 */
#include "schedd/RmStartJobMigrationInboundTransaction.h"

#include <algorithm>
#include <cerrno>

#include "api/common/RmStartJobMigrationParms.h"
#include "config/QvMachine.h"
#include "fwork/Machine.h"
#include "fwork/StreamSecurity.h"
#include "job/Job.h"
#include "job/Node.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
// The same label takes the record reference in findStep and gives it back in rel_stepRef.
constexpr const char* FindLabel = "RmStartJobMigrationCommand->findStep";
constexpr const char* Fn = "virtual void RmStartJobMigrationInboundTransaction::do_command()";

int positionOf(const Vector<string>& names, const string& name) {
    for (int i = 0; i < names.size(); ++i)
        if (Machine::nameCompare(names[i].c_str(), name.c_str()) == 0) return i;
    return -1;
}

// A name occurs twice when its first position is not its own. In a, b, a the name at position 2 is
// first found at 0. Names are matched by Machine::nameCompare, so two spellings it holds equal
// count as one machine.
bool hasTwice(const Vector<string>& names) {
    for (int i = 0; i < names.size(); ++i)
        if (positionOf(names, names[i]) != i) return true;
    return false;
}
}  // namespace

RmStartJobMigrationInboundTransaction::~RmStartJobMigrationInboundTransaction() = default;

// Expects step and the three lists to be set and the record locked. Failures give -4 for lists
// that do not pair up, -1 for unknown arrivals, -2 for arrivals the step already runs on and -3
// for departures it does not run on. On any failure found here no half-built migration nodes are
// left by this call.
int RmStartJobMigrationInboundTransaction::assign_resources() {
    const char* sid = step->id().c_str();
    // The pairs must pair up: as many arrivals as departures, none twice.
    if (from_host_list.size() == 0 || from_host_list.size() != to_host_list.size() ||
        static_cast<int>(to_machine_data.size()) != to_host_list.size() || hasTwice(from_host_list) ||
        hasTwice(to_host_list)) {
        dprintfToBuf(msg, 2,
                     "%1$s: Cannot migrate step %2$s because the lists to migrate from and to do not pair up.\n",
                     dprintf_command(), sid);
        dprintfx(D_ALWAYS, "%s", msg.c_str());
        return -4;
    }
    // Holds one reference per machine found, released together at the end. The return above comes
    // before any is taken; from here on the code must run through to the release loop.
    std::vector<QvMachine*> found(static_cast<size_t>(to_host_list.size()), nullptr);
    string unknown, running;
    for (int i = 0; i < to_host_list.size(); ++i) {
        found[i] = QvMachine::find_machine(to_host_list[i].c_str());
        // Collects every unknown name instead of stopping at the first, so that one answer tells
        // the caller all of them.
        if (found[i] == nullptr) (unknown += " ") += to_host_list[i];
    }
    int rc = 0;
    if (unknown.length() > 0) {
        dprintfToBuf(msg, 0x82, 6, 29,
                     "%1$s: 2512-761 Cannot migrate step %2$s because the following machines from the list to migrate "
                     "to are not in the cluster:%3$s.\n",
                     dprintf_command(), sid, unknown.c_str());
        rc = -1;
    } else {
        // A status for the machine is taken as proof that the step runs there.
        for (QvMachine* m : found)
            if (step->machineStatus(*m) != nullptr) (running += " ") += m->name();
        if (running.length() > 0) {
            dprintfToBuf(msg, 0x82, 6, 30,
                         "%1$s: 2512-762 Cannot migrate step %2$s because the job step is already running on these "
                         "machines that were specified in the list to migrate to: %3$s.\n",
                         dprintf_command(), sid, running.c_str());
            rc = -2;
        }
    }
    if (rc == 0) {
        // Works on a copy because copyNodesForMigration leaves in the list the names it could not
        // match. from_host_list must stay whole, as its positions tie departures to arrivals.
        Vector<string> strangers = from_host_list;
        // Nodes of an earlier migration go first, so that the copy starts from nothing.
        step->removeMigrationNodes();
        step->copyNodesForMigration(strangers, step->migrationNodes());
        if (strangers.size() > 0) {
            string names;
            for (int i = 0; i < strangers.size(); ++i) (names += " ") += strangers[i];
            // Some nodes may have been copied before a stranger showed up, and a refused request
            // must not leave them behind.
            step->removeMigrationNodes();
            dprintfToBuf(msg, 0x82, 6, 28,
                         "%1$s: 2512-760 Cannot migrate step %2$s because the job is not running on the following "
                         "machines specified in the list to migrate from: %3$s.\n",
                         dprintf_command(), sid, names.c_str());
            rc = -3;
        }
    }
    if (rc == 0) {
        UiLink<Node>* node_link = nullptr;
        for (Node* n = step->getFirstMigrationNode(node_link); n != nullptr;
             n = step->getNextMigrationNode(node_link)) {
            // The departures first: the node gains machines as we go.
            std::vector<std::pair<int, int>> departures;
            UiLink<QvMachine>* link = nullptr;
            for (QvMachine* m = n->getFirstMachine(link); m != nullptr; m = n->getNextMachine(link)) {
                const int i = positionOf(from_host_list, m->name());
                NodeMachineUsage* u = n->machineUsage(link);
                if (i >= 0) departures.emplace_back(i, u != nullptr ? u->count() : 0);
            }
            for (auto [i, count] : departures) {
                // A link of its own for each addition; the walk above has ended by then, so the
                // new machines are not visited as departures.
                UiLink<QvMachine>* at = nullptr;
                NodeMachineUsage* u = n->addMachine(*found[i], at);
                if (u == nullptr) continue;
                u->count(count);
                if (to_machine_data[i].has_task_list) u->cpuUsages({});
            }
        }
    }
    if (rc != 0) dprintfx(D_ALWAYS, "%s", msg.c_str());
    // Runs for success and failure alike. Entries of unknown names are null and hold no reference.
    for (QvMachine* m : found)
        if (m != nullptr) m->rel_ref(Fn);
    return rc;
}

// Has no early return: each refusal falls through to the release of the parameters and the answer
// at the end, so the peer gets its reply in every case.
void RmStartJobMigrationInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "Got start Job Migration command\n");
    RkDaemon* d = RkDaemon::theRkDaemon != nullptr ? RkDaemon::theRkDaemon
                                                   : dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    // Becomes 1 only when the migration has been started; a refusal just adds its text.
    int result = 0;
    auto* parms = new RmStartJobMigrationParms();
    parms->get_ref(Fn);
    stream->decode();
    Element* e = parms;
    // The fields are read from parms, so the decoding counts only if the element handed back is
    // still that object.
    int ok = Element::route_decode(*stream, e) && e == parms ? 1 : 0;
    if (ok) ok = parms->verify_content();
    // Done even after a failed decoding, so that the rest of the request is off the stream before
    // the answer is written.
    stream->skiprecord();
    // Daemons and administrators move steps; nobody else.
    const PeerIdentity* who = StreamSecurity::peerOf(*stream);
    // A connection without a known peer is refused. A user has to match an entry of the
    // administrators list exactly.
    bool allowed = who != nullptr && who->isDaemon();
    if (!allowed && who != nullptr && who->isUser() && d != nullptr) {
        const auto& admins = d->administrators();
        allowed = std::find(admins.begin(), admins.end(), who->userName) != admins.end();
    }
    // Tested before the authorization, so d and the decoded fields can be relied on in the
    // branches that follow.
    if (!ok || d == nullptr) {
        dprintfx(D_ALWAYS, "Could not receive start job migration parms, errno=%d.\n", errno);
    } else if (!allowed) {
        dprintfToBuf(msg, 0x82, 6, 10, "%1$s: 2512-835 User %2$s is not authorized to checkpoint or migrate the job.\n",
                     dprintf_command(), who != nullptr ? who->userName.c_str() : "");
        dprintfx(D_ALWAYS, "%s", msg.c_str());
    } else {
        dprintfx(D_COMMAND | D_ALWAYS, "@@@ RmStartJobMigration: Step id %s received from Resource Manager Api Process.\n",
                 parms->StepId.c_str());
        const char* sid = parms->StepId.c_str();
        ScheddStep* ss = d->findStep(parms->StepId, FindLabel);
        if (ss == nullptr) {
            dprintfToBuf(msg, 0x82, 6, 11,
                         "%1$s: 2512-836 Request to checkpoint or migrate job step %2$s is ignored, job step not found.\n",
                         dprintf_command(), sid);
        } else {
            // Held from the first look at the state until the step is requeued, so the checks
            // still hold true when the migration starts.
            ss->Lock(Fn);
            step = ss->step();
            Job* j = step->job();
            const string& nvx = step->zelmarNvxHostname();
            // The first check that fails gives the answer, so the order decides which reason a
            // caller sees when several apply.
            if (step->getStepVars().checkpoint == StepVars::CHECKPOINT_NO) {
                dprintfToBuf(msg, 0x82, 6, 15,
                             "%1$s: 2512-840 Request to checkpoint or migrate job step %2$s is ignored because "
                             "checkpointing is not enabled for the job step.\n",
                             dprintf_command(), sid);
            } else if (!step->freeForCkptOrMigration()) {
                dprintfToBuf(msg, 0x82, 6, 12,
                             "%1$s: 2512-837 Request to checkpoint or migrate job step %2$s is ignored, a checkpoint or "
                             "migration is pending or already is in progress.\n",
                             dprintf_command(), sid);
            } else if (step->state() != Step::STATE_RUNNING) {
                dprintfToBuf(msg, 0x82, 6, 13,
                             "%1$s: 2512-838 Request to checkpoint or migrate job step %2$s is ignored because the job "
                             "step is not running, current state = %3$s.\n",
                             dprintf_command(), sid, step->stateName());
                dprintfx(D_ALWAYS, "%s\n", msg.c_str());
            } else {
                // The arrival names and their data are filled in the same loop, which keeps their
                // positions equal.
                from_host_list = parms->fromHosts;
                for (const qvr_machine_data& m : parms->toMachines) {
                    to_host_list.insert(string(m.machine_name.c_str()));
                    to_machine_data.push_back(m);
                }
                // The machine of the NVX process can never be a departure. As an arrival it is
                // refused for interactive jobs only, and without a known NVX host both tests are
                // passed over.
                if (nvx.length() > 0 && positionOf(from_host_list, nvx) >= 0) {
                    dprintfToBuf(msg, 0x82, 6, 31,
                                 "%1$s: 2512-763 Cannot migrate step %2$s from machine %3$s because the NVX process for "
                                 "the job step is running on that machine.\n",
                                 dprintf_command(), sid, nvx.c_str());
                } else if (nvx.length() > 0 && j != nullptr && j->stepType() == Job::INTERACTIVE &&
                           positionOf(to_host_list, nvx) >= 0) {
                    dprintfToBuf(msg, 0x82, 6, 32,
                                 "%1$s: 2512-764 Cannot migrate step %2$s to machine %3$s because the NVX process for "
                                 "the job step is running on that machine.\n",
                                 dprintf_command(), sid, nvx.c_str());
                } else if (assign_resources() == 0) {
                    // No command waits for the end of this migration, and port -1 makes
                    // sendMigrateEnd skip its API update.
                    step->migrateCmdPort(-1);
                    step->taskMigrationInProgress(1);
                    // Lists, ZDCR state and messages must be set before startMigration, which
                    // reads the lists to pair each arrival with its departure and would send no
                    // orders with empty ones.
                    step->migrateFromHosts() = from_host_list;
                    step->migrateToHosts() = to_host_list;
                    step->migrateMessageOption(0);
                    step->migrateZdcrState(Step::ZDCR_NOT_RUNNING);
                    step->ckptStartTime(0);
                    step->clearMigrateMessages();
                    step->startMigration(ss);
                    // The state changes after the orders are queued, and the step is stored last
                    // so that the new state is what gets saved.
                    d->requeueStep(ss, Step::STATE_MIGRATE_PENDING);
                    d->storeCompleteStepStatus(step, step->state());
                    result = 1;
                }
            }
            // Unlocked before the reference is given back, because the reference is what keeps the
            // record there to be unlocked.
            ss->UnLock(Fn);
            ss->rel_stepRef(FindLabel);
        }
    }
    parms->freeResource();
    parms->rel_ref(Fn);
    // Text first, then the number, then the end of the record that sends them off; a peer has to
    // read them in this order. The first failure stops the rest and is only logged, so a migration
    // already started goes on.
    stream->encode();
    if (!stream->route(msg) || !xdr_int(stream->xdrs(), &result) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "%s: Could not send ack(%d) after receiving start job migraiton parms, errno=%d.\n", Fn,
                 result, errno);
    status_ = 1;
}
