/*
 * Asks a resource manager to suspend or wake a list of nodes and turns its answer into an array of
 * texts for the caller. qvr_change_node_powerstate checks the arguments, sets up the process's
 * identity and queues one transaction per configured resource manager until one of them answers.
 * The transaction's do_command writes the request and reads the reply on the same stream, leaving
 * an outcome and the texts behind. The caller holds its own reference while it reads them, and the
 * position of a text is what ties it to its host.
 */
#include "api/common/QvrPowerState.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/QvrQuery.h"
#include "config/QvConfigReader.h"
#include "fwork/AllCommands.h"
#include "fwork/CentralRoles.h"
#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/NetRecordStream.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/QvError.h"
#include "util/dprintf.h"

namespace {
// The source word of a command's request.
constexpr int SourceCommand = 8;
constexpr int DefaultPowerCommandWait = 60;
// More texts than this are no answer to any request a command can make.
constexpr int MostResults = 1 << 20;
}  // namespace

// The base class gets the command and the stream kind. The time-out is only stored here and
// reaches the stream in do_command, once the request has been sent.
ChangePowerModeOutboundTransaction::ChangePowerModeOutboundTransaction(int operation, const Vector<string>& hosts,
                                                                       int read_timeout_s)
    : OutboundTransAction(ChangePowerModeCmd, SockStream), _operation(operation), _hosts(hosts),
      _read_timeout_s(read_timeout_s) {
    origin(QV_XactCommand);
    destination(QV_XactResd);
}

// Runs the exchange and records how far it came in _outcome, which is what tells
// qvr_change_node_powerstate whether to try the next resource manager.
void ChangePowerModeOutboundTransaction::do_command() {
    const char* peer = peerMachine() ? peerMachine()->name().data() : "";
    stream->encode();
    int source = SourceCommand;
    int operation = _operation;
    int count = _hosts.size();
    bool ok = stream->route(source) && stream->route(operation) && stream->route(count);
    for (int i = 0; ok && i < count; ++i) ok = stream->route(_hosts[i]);
    if (!ok || !stream->endofrecord(TRUE)) {
        dprintfx(D_FULLDEBUG, "%s: Cannot send the power mode request to %s.\n", dprintf_command(), peer);
        _outcome = SendFailed;
        status_ = 0;
        return;
    }
    // Set only now, so the longer wait covers the answer and not the sending. Zero or less leaves
    // the stream's time-out as it was.
    if (_read_timeout_s > 0) stream->setTimeout(_read_timeout_s);
    stream->decode();
    int n = 0;
    if (!stream->route(n)) {
        dprintfx(D_FULLDEBUG, "%s: No answer to the power mode request from %s.\n", dprintf_command(), peer);
        _outcome = NoAnswer;
        status_ = 0;
        return;
    }
    // Kept before the range check, so answeredCount() also shows a count that was refused; -1
    // means that none was read.
    _answered_count = n;
    // The bound keeps a garbled count from driving the loop below: 1048576 is still accepted,
    // 1048577 or -1 is a BadAnswer.
    if (n < 0 || n > MostResults) {
        _outcome = BadAnswer;
        status_ = 0;
        return;
    }
    // Texts read before a break stay in _results, so the list may be short unless the outcome is
    // Answered.
    for (int i = 0; i < n; ++i) {
        string text;
        if (!stream->route(text)) {
            dprintfx(D_FULLDEBUG, "%s: The answer of %s breaks off after %d of %d texts.\n", dprintf_command(), peer,
                     i, n);
            _outcome = BadAnswer;
            status_ = 0;
            return;
        }
        _results.insert(text);
    }
    stream->skiprecord();
    _outcome = Answered;
}

int ChangePowerModeOutboundTransaction::reInit(int) { return DEQUEUE; }

// Looked up at each call. The configured value may be zero or negative, which the caller has to
// allow for.
int qvrPowerCommandWait() { return QvConfigReader::getInt("POWER_COMMAND_WAIT", DefaultPowerCommandWait); }

// Accepts null, and stops at the first null entry, so it also frees an array that was only partly
// filled.
void qvr_free_power_results(char** results) {
    if (results == nullptr) return;
    for (char** p = results; *p; ++p) std::free(*p);
    std::free(results);
}

int qvr_change_node_powerstate(void* handle, qvr_power_state pm, char** hosts, char*** results, QvError** errObj) {
    if (errObj) *errObj = nullptr;
    if (results) *results = nullptr;
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::ofHandle(handle);
    if (p == nullptr) return qvrFail(errObj, -1, "The resource manager handle is not open.\n");
    if (results == nullptr) return qvrFail(errObj, -1, "No place was given for the results.\n");
    if (hosts == nullptr || hosts[0] == nullptr) return qvrFail(errObj, -1, "No host was given.\n");
    // The caller's enum may hold any int. Copying its bytes lets the check below look at the raw
    // value, so that a 7, say, is refused.
    int mode = 0;
    static_assert(sizeof mode == sizeof pm);
    std::memcpy(&mode, &pm, sizeof mode);
    if (mode != QVR_POWER_SUSPEND && mode != QVR_POWER_RESUME)
        return qvrFail(errObj, -1, "The power state is neither suspend nor resume.\n");
    const int operation = mode == QVR_POWER_SUSPEND ? ChangePowerModeOutboundTransaction::POWER_SUSPEND
                                                    : ChangePowerModeOutboundTransaction::POWER_WAKE;
    // Order and duplicates are kept, because the answer is matched to the hosts by position.
    Vector<string> list(0, 5);
    for (char** h = hosts; *h; ++h) list.insert(string(*h));

    const CentralRoles roles = QvNetProcess::centralRoles();
    const std::vector<string> targets = ResourceManagerApiProcess::listed(roles);
    if (targets.empty()) return qvrFail(errObj, -1, "The resource manager is not defined in the configuration.\n");

    bool as_daemon = false;
    string why;
    if (qvrSetupIdentity(as_daemon, why) != 0) return qvrFail(errObj, -1, why.data());

    // The interface's own time-out, and on top of it the resource manager's
    // wait for woken nodes before it answers.
    int own = QvConfigReader::getInt("API_QUERY_TIMEOUT", 0);
    // Falls back from the configured time-out to the stream's interval, and to 60 seconds when
    // that is not positive either.
    if (own <= 0) own = NetRecordStream::timeout_interval > 0 ? NetRecordStream::timeout_interval : 60;
    const int wait = qvrPowerCommandWait();
    // With API_QUERY_TIMEOUT 20 and POWER_COMMAND_WAIT 60 the answer may take 80 seconds; a
    // negative wait adds nothing.
    const int read_timeout = own + (wait > 0 ? wait : 0);

    for (const string& target : targets) {
        p->resmgr_name = target;
        Machine* m = Machine::get_machine(target.data());
        if (m == nullptr) continue;
        auto* t = new ChangePowerModeOutboundTransaction(operation, list, read_timeout);
        // This reference keeps the transaction alive after the queue is done with it, as its
        // outcome and results are read below. Each way out of the loop body from here has to
        // release it.
        t->get_ref(__PRETTY_FUNCTION__);
        m->queueTransaction(t, "resource_manager", roles.resd_stream_port, SockStream);
        const ChangePowerModeOutboundTransaction::Outcome outcome = t->outcome();
        // No answer came from this resource manager, so the next one is tried. A malformed answer
        // is different: it ends the search with -2.
        if (outcome == ChangePowerModeOutboundTransaction::SendFailed ||
            outcome == ChangePowerModeOutboundTransaction::NoAnswer ||
            outcome == ChangePowerModeOutboundTransaction::NotRun) {
            t->rel_ref(__PRETTY_FUNCTION__);
            continue;
        }
        int rc = 0;
        if (outcome == ChangePowerModeOutboundTransaction::BadAnswer) {
            if (errObj)
                *errObj = new QvError(QvError::SEVERROR, "The answer of the resource manager on %s is not valid.\n",
                                      target.data());
            rc = -2;
        } else if (t->results().size() != list.size()) {
            // With 3 texts for 4 hosts nobody could say which host lacks one, so none of them is
            // passed on.
            if (errObj)
                *errObj = new QvError(QvError::SEVERROR,
                                      "The resource manager on %s answered %d results for %d hosts.\n", target.data(),
                                      t->results().size(), list.size());
            rc = -2;
        } else {
            // An empty text and the literal COMPLETED both count as changed. When all are,
            // *results stays null and 0 is returned.
            bool all = true;
            for (int i = 0; i < t->results().size(); ++i)
                if (t->results()[i].length() != 0 && std::strcmp(t->results()[i].data(), QVR_POWER_COMPLETED) != 0)
                    all = false;
            if (!all) {
                const int n = list.size();
                // The extra zeroed entry ends the array, and the zeroes let qvr_free_power_results
                // clean up if a strdup fails midway.
                char** out = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
                if (out == nullptr) {
                    t->rel_ref(__PRETTY_FUNCTION__);
                    return qvrFail(errObj, -1, "There is no memory for the results.\n");
                }
                for (int i = 0; i < n; ++i) {
                    const string& r = t->results()[i];
                    // For two hosts answered with an empty text and "busy", the caller gets
                    // "COMPLETED", "busy" and the closing null.
                    out[i] = strdup(r.length() == 0 ? QVR_POWER_COMPLETED : r.data());
                    if (out[i] == nullptr) {
                        qvr_free_power_results(out);
                        t->rel_ref(__PRETTY_FUNCTION__);
                        return qvrFail(errObj, -1, "There is no memory for the results.\n");
                    }
                }
                *results = out;
            }
        }
        t->rel_ref(__PRETTY_FUNCTION__);
        return rc;
    }
    if (errObj)
        *errObj = new QvError(QvError::SEVERROR,
                              "The resource manager could not be reached, refused the request or did not answer in "
                              "time.\n");
    return QVR_API_COMM_ERROR;
}
