/*
 * Reads a step id and a starter pid, checks that the sender is that step's starter, and only then
 * ends the tasks in the starter's group directory. The result leaves 0 only when the killing
 * returns something else, so a refused request and a missing directory are answered 0 as well.
 * After a read error no ack is sent.
 */
#include "startd/TerminateTasksOfGroupInboundTransaction.h"

#include <unistd.h>

#include <string>

#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

TerminateTasksOfGroupInboundTransaction::~TerminateTasksOfGroupInboundTransaction() = default;

int TerminateTasksOfGroupInboundTransaction::commandFilter() { return 0; }

void TerminateTasksOfGroupInboundTransaction::do_command() {
    static const char* fn = "virtual void TerminateTasksOfGroupInboundTransaction::do_command()";
    string step_id;
    int starter_pid = -1;
    stream->decode();
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", fn);
        status_ = 0;
        return;
    }
    if (!stream->route(starter_pid)) {
        dprintfx(D_ALWAYS, "%s: Error routing starter pid from starter.\n", fn);
        status_ = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: Request received from starter (pid = %d) to terminate tasks for step %s.\n", fn,
             starter_pid, step_id.data());
    Startd* d = Startd::theStartd;
    int result = 0;
    // The sender must be the starter it names, and that the step's.
    int peer_pid = -1;
    const bool local_root = fromLocalRoot(peer_pid);
    StartdStep* s = d != nullptr ? d->Starters.getEntry(step_id) : nullptr;
    // The pid is copied out first, because s must not be used once its reference is given back.
    const int step_starter = s != nullptr ? s->pid() : 0;
    if (s != nullptr) StartdStep::relRef(s, fn, __LINE__);
    // Three pids must agree: the sender's, the one named in the message and the step's own. With
    // 500 named, a sender of 501 is refused, and so is a step missing from the table, whose pid
    // counts as 0. Named pids of 1 or less are refused outright, so neither that 0 nor the initial
    // -1 of peer_pid can produce a match.
    if (d == nullptr || !local_root || starter_pid <= 1 || peer_pid != starter_pid || step_starter != starter_pid) {
        dprintfx(D_ALWAYS,
                 "%s: Request for step %s refused: the sender (pid %d) is not the step's starter (pid %d, named %d).\n",
                 fn, step_id.data(), peer_pid, step_starter, starter_pid);
    } else {
        const std::string path = d->starterGroupDir(starter_pid);
        if (::access(path.c_str(), F_OK) == 0) {
            result = d->terminate_tasks_of_group(path.c_str());
            if (result != 0)
                dprintfx(D_ALWAYS, "%s: error, there are some child processes that could not be terminated.\n", fn);
        } else {
            dprintfx(D_ALWAYS, "%s: starter directory %s does not exist.\n", fn, path.c_str());
        }
    }
    if (send_ack(result) == 0) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement to starter.\n", fn);
}
