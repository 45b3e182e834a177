/*
 * Answers a schedd's reset request with the start of its job key range, then records the schedd as
 * running. The work has two stages: the number is looked up and sent first, and the daemon's state
 * changes only after the send succeeded. A discarded, failed or unsent answer therefore leaves the
 * schedd's state as it was.
 */
#include "resmgr/ScheddResetCommand.h"

#include <cerrno>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "resmgr/JobKeySetManager.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "sdo/VectorRoute.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "util/dprintf.h"

ScheddResetCommand::ScheddResetCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}

ScheddResetCommand::~ScheddResetCommand() = default;

void ScheddResetCommand::do_command() {
    // The dispatcher always passes the sender's record; the range is filed
    // under its name.
    if (machine == nullptr) return;
    const char* name = machine->name().c_str();
    dprintfx(D_FULLDEBUG, "Got ScheddReset command from %s\n", name);
    dprintfx(D_COMMAND, "@@@ ScheddReset machine %s\n", name);

    QvMachine* qm = dynamic_cast<QvMachine*>(machine);
    if (qm != nullptr && qm->get_schedd_fenced() != 0) {
        dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n", name);
        return;
    }
    JobKeySetManager& keys = ResMgrDaemon::theResMgr->getJobKeySetManager();
    WRITE_LOCK(keys.lock(), "job_keys");
    JobKeySet* set = keys.getJobKeySet(machine->name());
    if (set == nullptr) {
        dprintfx(D_ALWAYS, "Request for job key range for %s failed.\n", name);
        RELEASE_LOCK(keys.lock(), "job_keys");
        return;
    }
    // The number is copied out so that the key set lock is not held during the network send, which
    // may be slow.
    int start = set->_job_key_range_start;
    RELEASE_LOCK(keys.lock(), "job_keys");

    // Keeps the low 24 bits of the flag word: 0x01000016 gives 22. It is used below, where only
    // ScheddResetCmd itself marks the schedd connected.
    const int command = static_cast<int>(stream->routeFlag() & 0x00FFFFFF);
    stream->encode();
    status_ = stream->route(start);
    if (status_) status_ = stream->endofrecord(TRUE);
    if (!status_) {
        // errno is saved first because the logging call could change it.
        const int err = errno;
        dprintfx(D_ALWAYS, "Could not send job key range to job manager daemon on %s, errno=%d.\n", name, err);
        return;
    }

    // The schedd is up: its state, the registrations and the job-manager-up
    // event, then the versions of every available startd to it alone.
    auto* schedd = dynamic_cast<ResMgrMachine*>(machine);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (schedd == nullptr || d == nullptr) return;
    static const char* const fn = "virtual void ScheddResetCommand::do_command()";
    // The queues lock is taken before the machine's write lock, the same order
    // ScheddShutdownCommand uses; reversing it here could deadlock the two.
    d->lockQueues("ScheddResetCommand::do_command");
    schedd->writeLock(fn);
    schedd->set_schedd_state(scheddRunning);
    if (command == ScheddResetCmd) schedd->set_connected(1);
    schedd->schedd_reset(command);
    d->unlockQueues("ScheddResetCommand::do_command");
    schedd->releaseLock(fn);

    // The vector holds this one schedd, so the update goes to no other. It is sent after both
    // locks are released.
    Vector<ResMgrMachine*> only(0, 1);
    only.insert(schedd);
    d->forwardStartdUpdateInfoToSchedd(only, 0);
}
