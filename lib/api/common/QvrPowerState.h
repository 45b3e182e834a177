#pragma once
// Node power states on the command's side: the request to the resource
// manager to suspend or wake nodes (258) and its answer, one result text per
// node.
//
// On the wire the request is source 8 (the command), the power operation
// (POWER_SUSPEND 0, POWER_WAKE 1), the host count and the host names, then
// the end of the record; the answer on the same connection is the number of
// texts, the texts in request order and the end of the record. An empty
// text is a node that was changed.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"
#include "util/Vector.h"

class QvError;

enum qvr_power_state { QVR_POWER_SUSPEND = 0, QVR_POWER_RESUME = 1 };

class ChangePowerModeOutboundTransaction : public OutboundTransAction {
public:
    enum PowerOperation { POWER_SUSPEND = 0, POWER_WAKE = 1 };
    enum Outcome { NotRun, SendFailed, NoAnswer, BadAnswer, Answered };

    // read_timeout_s bounds the wait for the answer (the resource manager
    // answers after the nodes changed or its wake-up wait ended).
    ChangePowerModeOutboundTransaction(int operation, const Vector<string>& hosts, int read_timeout_s);

    void do_command() override;
    // One attempt: the nodes are not ordered twice.
    int reInit(int attempt) override;

    Outcome outcome() const { return _outcome; }
    // The texts as they came (valid when answered).
    const Vector<string>& results() const { return _results; }
    int answeredCount() const { return _answered_count; }

private:
    int _operation;
    Vector<string> _hosts{0, 5};
    int _read_timeout_s;
    Outcome _outcome = NotRun;
    int _answered_count = -1;
    Vector<string> _results{0, 5};
};

// The text of a node that was changed.
constexpr const char* QVR_POWER_COMPLETED = "COMPLETED";

// Seconds the resource manager waits for woken nodes (POWER_COMMAND_WAIT,
// ours; default 60); the answer may come that much later than the
// interface's own time-out.
int qvrPowerCommandWait();

// Asks the resource manager (the first of the configured ones that
// answers) to suspend or wake hosts (null-terminated). 0 with *results null
// when every node was changed; 0 with *results a new null-terminated array
// (malloc'd, one malloc'd text per host in host order, "COMPLETED" for a
// changed node) when one was not; QVR_API_COMM_ERROR (1) when no resource
// manager answered; another nonzero result with *errObj a new error object
// (the caller deletes it), among them an answer whose count is not the
// host count.
int qvr_change_node_powerstate(void* handle, qvr_power_state pm, char** hosts, char*** results, QvError** errObj);
// Frees an array of qvr_change_node_powerstate.
void qvr_free_power_results(char** results);
