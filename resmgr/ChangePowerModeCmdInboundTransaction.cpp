/*
 * Serves one request to suspend or wake a list of nodes: it reads the record, checks the sender,
 * sorts the hosts by whether their state may change, runs the power command on the accepted ones
 * and reports the outcome. An API sender gets one text per host, a schedd gets the list of nodes
 * its step cannot count on, and the negotiator is sent the state changes along the way. Node state
 * is changed under the machine lock, while the command and the wait for waking nodes run with this
 * thread's configuration lock released.
 */
#include "resmgr/ChangePowerModeCmdInboundTransaction.h"

#include <algorithm>
#include <map>
#include <vector>

#include "config/MachineLock.h"
#include "config/QvConfigReadLock.h"
#include "config/QvMachine.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "fwork/UserCommand.h"
#include "resmgr/PowerTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "util/PowerClock.h"
#include "resmgr/StubRequests.h"
#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// With no administrators source set, nobody counts as an administrator. The name must match an
// entry exactly.
bool isAdministrator(const std::string& user) {
    if (UserCommand::administratorsSource == nullptr) return false;
    const std::vector<string> admins = UserCommand::administratorsSource();
    return std::find(admins.begin(), admins.end(), string(user.c_str())) != admins.end();
}

// Takes out one entry at most, and a name that is not in the list leaves it unchanged.
void removeName(Vector<string>& v, const string& name) {
    const int at = v.locate(name, 0);
    if (at >= 0) v.remove(at);
}

// Keeps the list free of duplicates, so a node that fails in two ways, or is named twice in the
// request, is still listed once.
void addName(Vector<string>& v, const string& name) {
    if (!v.find(name)) v.insert(name);
}

}  // namespace

// Decides whether the authenticated peer may speak as the source it claims. A peer without an
// identity is refused, as is any source value not handled here. The resource manager source must
// be a daemon on this very host, a schedd must be a daemon on a machine that runs a schedd, and
// the API source also admits users, but only administrators.
bool ChangePowerModeCmdInboundTransaction::senderMay(int source, const PeerIdentity* who, Machine* peer) {
    if (who == nullptr) return false;
    switch (source) {
        case QV_XactResd:
            return who->isDaemon() && peer != nullptr &&
                   Machine::nameCompare(peer->name().data(), HostResolver::localName().data()) == 0;
        case QV_XactSchedd: {
            auto* q = dynamic_cast<QvMachine*>(peer);
            return who->isDaemon() && q != nullptr && q->schedd_runs_here() != 0;
        }
        case QV_XactAPI:
            return who->isDaemon() || (who->isUser() && isAdministrator(who->userName));
        default:
            return false;
    }
}

void ChangePowerModeCmdInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ChangePowerModeCmdInboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "ChangePowerModeCmdInboundTransaction: begin.\n");
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    // Nothing has been read from the stream yet; an older peer or an absent daemon ends the
    // command with neither an answer nor a state change.
    if (StubRequests::peerVersion(machine) < 230 || d == nullptr) {
        dprintfx(D_FULLDEBUG, "ChangePowerModeCmdInboundTransaction: end.\n");
        return;
    }

    // The request, read only as far as its record holds.
    int source = 0, operation = 0, n = 0;
    string stepid;
    Vector<string> hosts(0, 5);
    // Serves as both the error flag and the log format. The first read that fails sets it, which
    // stops the chain and the host loop, so no later field is read from a broken record.
    const char* failed_read = nullptr;
    if (!stream->route(source)) {
        failed_read = "%s: Error receiving power mode. \n";
    } else if (source == QV_XactSchedd && !stream->route(stepid)) {
        failed_read = "%s: Error receiving step id from schedd. \n";
    } else if (source == QV_XactSchedd && stepid.empty()) {
        failed_read = "%s: Error receiving empty step id from schedd. \n";
    } else if (!stream->route(operation)) {
        failed_read = "%s: Error receiving power mode. \n";
    } else if (!stream->route(n) || n < 0) {
        failed_read = "%s: Error receiving host list size. \n";
    } else {
        for (int i = 0; i < n && failed_read == nullptr; ++i) {
            string h;
            if (!stream->route(h)) failed_read = "%s: Error receiving host list. \n";
            else hosts.insert(h);
        }
    }
    if (failed_read != nullptr) {
        dprintfx(D_ALWAYS, failed_read, fn);
        // No host has been looked at yet, so a bad record changes no node. The status only tells
        // whether the rest of the record could be skipped.
        status_ = stream->skiprecord() ? 1 : 0;
        dprintfx(D_FULLDEBUG, "ChangePowerModeCmdInboundTransaction: end.\n");
        return;
    }
    stream->skiprecord();
    dprintfx(D_FULLDEBUG, "ChangePowerModeCmdInboundTransaction: from = %d, step id = %s.\n", source, stepid.data());

    const bool from_schedd = source == QV_XactSchedd;
    Vector<string> texts(0, 5);
    // One text per requested host, in the same order, so texts[i] answers hosts[i]. A text left
    // empty means success.
    for (int i = 0; i < n; ++i) texts.insert(string());
    // Captures by reference, so it sends the texts as they stand when it is called: first the
    // count, then each text, then the end of record. It returns 1 only if all of that was sent,
    // and the callers store the result in status_.
    auto answerCommand = [&]() {
        stream->encode();
        int count = texts.size();
        if (!stream->route(count)) {
            dprintfx(D_ALWAYS, "%s: Error sending state code list size. \n", fn);
            return 0;
        }
        for (int i = 0; i < count; ++i) {
            dprintfx(D_FULLDEBUG, "[EA]: statelist: %s\n", texts[i].data());
            if (!stream->route(texts[i])) {
                dprintfx(D_ALWAYS, "%s: Error sending state code. \n", fn);
                return 0;
            }
        }
        if (!stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "%s: Error sending end of record flag. \n", fn);
            return 0;
        }
        return 1;
    };

    // Who sent it: the source word alone is no proof.
    if (!senderMay(source, StreamSecurity::peerOf(*stream), machine)) {
        dprintfx(D_ALWAYS, "%s: a request of source %d from %s is refused.\n", fn, source,
                 machine != nullptr ? machine->name().data() : "an unknown peer");
        // Only an API sender reads a text list back; a refused daemon source is just logged. No
        // node has been touched at this point.
        if (source == QV_XactAPI) {
            for (int i = 0; i < texts.size(); ++i) texts[i] = RefusedText;
            status_ = answerCommand();
        }
        dprintfx(D_FULLDEBUG, "ChangePowerModeCmdInboundTransaction: end.\n");
        return;
    }

    Vector<string> accepted(0, 5), failed(0, 5), pending(0, 5), policy_check(0, 5), errors(0, 5);
    const int limit = d->settings().s3_daily_limit;
    // The largest int stands for no limit, in which case suspensions are neither checked nor
    // counted.
    const bool limited = d->isEnhancedS3() && limit != 2147483647;
    bool day_renewed = false;
    // Both run parallel to accepted: entry i holds the state accepted[i] had before, and the state
    // to report for it afterwards. Whatever is added to accepted must be added to these too.
    Vector<int> previous(0, 5), reported(0, 5);
    const bool known_operation = operation == POWER_SUSPEND || operation == POWER_WAKE;
    // An unknown operation also maps to wake here, but it is answered in the first branch below,
    // so accepted stays empty and no command is run for it.
    const PowerOperation op = operation == POWER_SUSPEND ? POWER_SUSPEND : POWER_WAKE;
    if (!known_operation) {
        for (int i = 0; i < n; ++i) {
            texts[i] = UnknownOperationText;
            if (from_schedd) addName(failed, hosts[i]);
        }
    } else if (!d->_s3_support) {
        for (int i = 0; i < n; ++i) {
            texts[i] = "S3 function is disabled.";
            if (from_schedd) addName(failed, hosts[i]);
        }
    } else {
        for (int i = 0; i < n; ++i) {
            // A machine that is found comes with a reference, which is released at the end of the
            // loop body; the null case leaves before the lock and has nothing to release.
            auto* m = dynamic_cast<QvMachine*>(Machine::find_machine(hosts[i].data(), 1));
            dprintfx(D_FULLDEBUG, "%s: [%d] name = %s, %p, phase = %d\n", fn, i, hosts[i].data(),
                     static_cast<void*>(m), operation);
            if (m == nullptr) {
                // Never the empty text of success; a step cannot count on it.
                texts[i] = UnknownHostText;
                if (from_schedd) addName(failed, hosts[i]);
                continue;
            }
            // Held from the state check through the change of state, so two requests cannot both
            // find the same node ready and accept it.
            lockMachine(m, fn);
            const int jobs = d->hasRunningJob(m);
            dprintfx(D_FULLDEBUG, "%s: job count = %d\n", fn, jobs);
            const PowerStates ps = m->PowerFlags();
            // The daily limit of suspensions, on the local calendar day.
            bool over_limit = false;
            auto* rm = dynamic_cast<ResMgrMachine*>(m);
            if (op == POWER_SUSPEND && limited && rm != nullptr) {
                const int64_t today = ResMgrDaemon::localDayStart(PowerClock::now());
                dprintfx(D_FULLDEBUG, "%s: s3num = %d, ts = %d\n", fn, rm->s3PerDay(),
                         static_cast<int>(rm->s3TimeStamp()));
                dprintfx(D_FULLDEBUG, "%s: now = %d, now_day = %d\n", fn, static_cast<int>(PowerClock::now()),
                         static_cast<int>(today));
                // The count is valid only for the day in the stamp. With a limit of 3, a node at 3
                // today is refused, one at 2 passes and moves to 3 once its suspension succeeds,
                // and a stamp from another day restarts the count at 0.
                if (today == rm->s3TimeStamp()) {
                    over_limit = rm->s3PerDay() >= limit;
                } else {
                    rm->setS3TimeStamp(today);
                    rm->setS3PerDay(0);
                    dprintfx(D_FULLDEBUG, "%s: per day = %d\n", fn, rm->s3PerDay());
                    day_renewed = true;
                }
            }
            int code = 0;
            // The order decides which reason the sender sees: a running job comes before a down
            // startd, and that before the daily limit. Jobs do not block a wake request.
            if (op == POWER_SUSPEND && jobs > 0) {
                code = 1;
            } else if (m->startd_state() == "Down" && ps == PowerWorking) {
                code = 9;
            } else if (over_limit) {
                code = 11;
            } else {
                dprintfx(D_FULLDEBUG, "%s: %s is in %d state\n", fn, hosts[i].data(), static_cast<int>(ps));
                code = d->checkNodeState(op, ps);
                if (code == 0) {
                    const PowerStates next = op == POWER_SUSPEND ? PowerStateW2S : PowerStateS2W;
                    accepted.insert(hosts[i]);
                    previous.insert(static_cast<int>(ps));
                    // The node is marked as in transition before the command runs, so other
                    // requests see it as taken. Each later failure path has to clear the pending
                    // mark again.
                    m->PendingState(true);
                    m->PowerFlags(next);
                    reported.insert(static_cast<int>(next));
                } else {
                    string why;
                    d->getReason(code, why);
                    dprintfx(D_FULLDEBUG, "[EA]: Can not change power state on %s: %s\n", hosts[i].data(), why.data());
                    // For a step, a node already working is no obstacle. One already on its way up
                    // goes to pending and is waited for, and one in any other state fails the
                    // step.
                    if (from_schedd && ps != PowerWorking) {
                        if (ps == PowerStateS2W) addName(pending, hosts[i]);
                        else addName(failed, hosts[i]);
                    }
                }
            }
            if (code != 0) d->getReason(code, texts[i]);
            unlockMachine(m, fn);
            m->rel_ref(fn);
        }
    }

    dprintfx(D_FULLDEBUG, "%s: tm reset = %d\n", fn, day_renewed ? 1 : 0);
    if (day_renewed) {
        d->need_update(1);
        dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 1);
    }

    // Accepted nodes go back to where they were, pending cleared.
    auto restore = [&](const char* why) {
        for (int i = 0; i < accepted.size(); ++i) {
            auto* m = dynamic_cast<QvMachine*>(Machine::find_machine(accepted[i].data(), 1));
            if (m == nullptr) continue;
            lockMachine(m, fn);
            m->PendingState(false);
            m->PowerFlags(static_cast<PowerStates>(previous[i]));
            unlockMachine(m, fn);
            m->rel_ref(fn);
        }
        dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' previous state as %s.\n", fn, why);
        d->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(accepted, previous, string()));
    };

    // A step needs all of its nodes. If a can be woken but b is unknown, a is put back without
    // running the command, and the cleared pending list means nothing is waited for either.
    if (from_schedd && failed.size() > 0) {
        dprintfx(D_FULLDEBUG,
                 "[EA]: QV will not wake up the nodes to run the job because some nodes are in error state.\n");
        if (accepted.size() > 0) restore("the request is abandoned");
        accepted.clear();
        previous.clear();
        reported.clear();
        pending.clear();
    }

    Semaphore& config_lock = QvConfigReadLock::processLock();
    // The command and the wait for nodes to wake can take long, so a configuration lock held by
    // this thread is given up for their duration and taken back afterwards.
    const bool held = QvConfigReadLock::heldByThisThread(config_lock) != 0;
    if (held) CONFIG_RELEASE_LOCK(config_lock);

    if (accepted.size() > 0) {
        const int transitional = op == POWER_SUSPEND ? PowerStateW2S : PowerStateS2W;
        dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power state pending(%d).\n", fn, transitional);
        // Sent before the command runs, so the negotiator learns of the transition while it is
        // still under way.
        d->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(accepted, transitional, string()));
        string nodes_arg, cmd;
        d->stripNodeName(accepted, nodes_arg);
        d->composeCmdStr(op, nodes_arg, cmd);
        std::map<string, string> failures;
        const int rc = d->ChangePowerState(cmd, op, failures);
        if (rc != 0) {
            // A nonzero result means the command failed as a whole, so all accepted hosts get the
            // same text, taken from the map's special key when it is present.
            const string text = failures.count(string("voltnode_failed")) ? failures[string("voltnode_failed")]
                                                                           : string("voltnode failed");
            for (int i = 0; i < n; ++i)
                if (accepted.find(hosts[i])) texts[i] = text;
            restore("calling voltnode failed");
            // The schedd must not start its step on nodes that did not wake.
            if (from_schedd)
                for (int i = 0; i < accepted.size(); ++i) addName(failed, accepted[i]);
        } else {
            // Starts as a copy of accepted and loses each node named in failures. With n1 and n2
            // accepted and a failure for n2, success is left with n1 and reported[1] becomes
            // PowerError.
            Vector<string> success(accepted);
            for (const auto& f : failures) {
                const string& node = f.first;
                dprintfx(D_FULLDEBUG, "%s: can't change power state due to %s\n", fn, f.second.data());
                addName(failed, node);
                addName(errors, node);
                removeName(success, node);
                if (auto* m = dynamic_cast<QvMachine*>(Machine::find_machine(node.data(), 1))) {
                    lockMachine(m, fn);
                    m->PendingState(false);
                    m->PowerFlags(PowerError);
                    unlockMachine(m, fn);
                    m->rel_ref(fn);
                }
                for (int i = 0; i < n; ++i)
                    if (hosts[i] == node) texts[i] = f.second;
                const int at = accepted.locate(node, 0);
                if (at >= 0) reported[at] = PowerError;
            }
            if (op == POWER_SUSPEND) {
                // The final state records who asked: a suspension through the API is manual, one
                // from another source automatic.
                const PowerStates done = source == QV_XactAPI ? PowerManualS3 : PowerAutoS3;
                d->chg_power_state(success, done);
                for (int i = 0; i < accepted.size(); ++i)
                    if (success.find(accepted[i])) reported[i] = done;
                // Only suspensions that succeeded count against the daily limit; a refused or
                // failed one uses up nothing.
                bool counted = false;
                for (int i = 0; limited && i < success.size(); ++i) {
                    auto* rm = dynamic_cast<ResMgrMachine*>(Machine::find_machine(success[i].data(), 1));
                    if (rm == nullptr) continue;
                    lockMachine(rm, fn);
                    rm->setS3PerDay(rm->s3PerDay() + 1);
                    dprintfx(D_FULLDEBUG, "%s: per day = %d\n", fn, rm->s3PerDay());
                    unlockMachine(rm, fn);
                    rm->rel_ref(fn);
                    counted = true;
                }
                if (counted) {
                    d->need_update(1);
                    dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 1);
                }
                dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power states suspend/error.\n", fn);
                d->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(accepted, reported, string()));
            } else {
                if (from_schedd && pending.size() > 0) {
                    dprintfx(D_FULLDEBUG, "%s: [EA]: %d nodes are in pending state, need to check here.\n", fn,
                             pending.size());
                    // Nodes that were already waking join the list so that a single timeout covers
                    // them together with the ones woken here.
                    for (int i = 0; i < pending.size(); ++i) addName(success, pending[i]);
                }
                // Null means no node was late; otherwise the list belongs to this method, which
                // copies and deletes it.
                Vector<string>* late = d->chk_wakeup_timeout(success);
                Vector<string> wake_failed(0, 5);
                if (late != nullptr) {
                    wake_failed = *late;
                    delete late;
                }
                if (from_schedd) {
                    for (int i = 0; i < wake_failed.size(); ++i) addName(failed, wake_failed[i]);
                    for (int i = 0; i < pending.size(); ++i) {
                        // A late node that was only pending still fails the step, but it was not
                        // woken by this request, so it is not set to PowerError here. Nor does it
                        // go to the policy check.
                        removeName(wake_failed, pending[i]);
                        removeName(success, pending[i]);
                    }
                    // Filled only after a wake command for a schedd that did not fail as a whole;
                    // in all other cases it stays empty and no check thread is started.
                    policy_check = success;
                }
                d->chg_power_state(wake_failed, PowerError);
                for (int i = 0; i < wake_failed.size(); ++i) {
                    addName(errors, wake_failed[i]);
                    for (int k = 0; k < n; ++k)
                        if (hosts[k] == wake_failed[i]) texts[k] = "Failed to resume.";
                }
                // Joins nodes the command reported as failed with those that woke too late, so the
                // negotiator gets both in one message.
                if (errors.size() > 0) {
                    dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power states PowerError.\n", fn);
                    d->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(errors, PowerError, string()));
                }
            }
        }
    } else if (from_schedd) {
        // Nothing had to be woken, but the step may still depend on nodes on their way up. Those
        // that time out are added to failed, without a change to their state here.
        if (pending.size() > 0) {
            dprintfx(D_FULLDEBUG,
                     "%s: [EA]: %d nodes needed for the job are already in pending state, wait here to check if the "
                     "nodes' power state can be changed to PowerWorking.\n",
                     fn, pending.size());
            if (Vector<string>* late = d->chk_wakeup_timeout(pending)) {
                for (int i = 0; i < late->size(); ++i) addName(failed, (*late)[i]);
                delete late;
            }
        } else if (failed.size() == 0) {
            dprintfx(D_FULLDEBUG, "%s: [EA]: All nodes needed for the job are already in working state, run the job.\n",
                     fn);
        }
    }

    // No path returns between the release and this point, so the caller gets the lock back just as
    // it held it.
    if (held) CONFIG_READ_LOCK(config_lock);

    if (source == QV_XactAPI) {
        status_ = answerCommand();
    } else if (from_schedd) {
        // These nodes were woken for a step that cannot run because others failed. The new vector
        // is handed over and freed by the list code, also when no thread starts.
        if (failed.size() > 0 && policy_check.size() > 0) {
            dprintfx(D_FULLDEBUG, "%s: [EA]: Add %d nodes into policy check list as %d nodes failed to wake up.\n", fn,
                     policy_check.size(), failed.size());
            d->startPowerChkList(new Vector<string>(policy_check));
        }
        auto* schedd = dynamic_cast<QvMachine*>(machine != nullptr ? Machine::find_machine(machine->name().data(), 1)
                                                                   : nullptr);
        if (schedd != nullptr) {
            // Sent even when failed is empty, since the schedd needs an answer for its step id
            // either way.
            schedd->queueSchedd(new ChgPowerStateRetCodeOutboundTransaction(failed, PowerError, stepid));
            schedd->rel_ref(fn);
        } else {
            dprintfx(D_ALWAYS, "ChangePowerModeCmdInboundTransaction: Failed because schedd(%s) could not be located.\n",
                     machine != nullptr ? machine->name().data() : "");
        }
    }
    dprintfx(D_FULLDEBUG, "ChangePowerModeCmdInboundTransaction: end.\n");
}
