/*
 * Keeps the list of schedulers in memory and its spool file in step. A change runs in a fixed
 * order between openFile and closeFile: reload, Snapshot, the base class's change in memory, then
 * a save of the whole list. When the save fails, the Snapshot goes back into memory and is saved
 * in its turn, and the caller gets NotStored. The methods share _registrations and the one _file,
 * so reload and the save and load steps count on a file that is already open.
 */
#include "resmgr/rmdSchedulerRegistrationManager.h"

#include <vector>

#include "job/RmEvent.h"
#include "thread/LockTrace.h"
#include "util/dprintf.h"

namespace {

const RmSpoolFile::Texts RegistrationTexts{
    "rmdSchedulerRegistrationManager",
    "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations()",
    "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations()",
    "Saving scheduler registrations.\n",
    "Loading scheduler registrations.\n",
};

void asRegistrationList(ContextList<SchedulerRegistration>& list) {
    list.notOwner();
    list.donotLocate();
}

// The registrations of a list as they were, to put back when a change
// cannot be written.
class Snapshot {
public:
    // Takes a reference on each registration, so that one which the change drops from the
    // manager's list is still alive when restore puts it back. The destructor gives these
    // references up.
    explicit Snapshot(ContextList<SchedulerRegistration>& list) {
        ContextList<SchedulerRegistration>::cursor_t c = nullptr;
        for (SchedulerRegistration* r = list.next(c); r != nullptr; r = list.next(c)) {
            r->get_ref(__PRETTY_FUNCTION__);
            items_.push_back(r);
        }
    }
    ~Snapshot() {
        for (SchedulerRegistration* r : items_) r->rel_ref(__PRETTY_FUNCTION__);
    }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Rebuilds the list in its saved order and swaps it in whole. This touches memory only; the
    // caller still has to save.
    void restore(SchedulerRegistrationManager& m) const {
        ContextList<SchedulerRegistration> list;
        asRegistrationList(list);
        ContextList<SchedulerRegistration>::cursor_t c = nullptr;
        for (SchedulerRegistration* r : items_) list.insert_last(r, c);
        m.replaceSchedulerRegistrations(list);
    }

private:
    std::vector<SchedulerRegistration*> items_;
};

}  // namespace

rmdSchedulerRegistrationManager::rmdSchedulerRegistrationManager() : _file(RegistrationTexts, "scheduler_registrations") {}

rmdSchedulerRegistrationManager::~rmdSchedulerRegistrationManager() = default;

int rmdSchedulerRegistrationManager::openFile() {
    const RmSpoolFile::OpenResult r = _file.open();
    if (r == RmSpoolFile::Created) {
        dprintfx(D_FULLDEBUG, "Scheduler registration file is new and will be initialized to contain no registrations.\n");
        // Memory is emptied before the save, so the new file starts as a valid empty list and the
        // reload that follows in a change has something to decode.
        destroySchedulerRegistrations();
        doSaveSchedulerRegistrations(_registrations);
    }
    return r != RmSpoolFile::NotOpen ? 1 : 0;
}

void rmdSchedulerRegistrationManager::closeFile() { _file.close(); }

int rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
    return _file.save(list);
}

int rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
    return _file.load(list);
}

void rmdSchedulerRegistrationManager::loadSchedulerRegistrations() {
    if (!openFile()) {
        dprintfx(D_ALWAYS, "loadSchedulerRegistration() ERROR - Stream is not available.\n");
        return;
    }
    if (reload()) printSchedulerRegistrations(_registrations);
    closeFile();
}

bool rmdSchedulerRegistrationManager::reload() {
    // Decoding goes into a list of its own, so a file that breaks off halfway has not yet touched
    // _registrations.
    ContextList<SchedulerRegistration> from_file;
    asRegistrationList(from_file);
    if (!doLoadSchedulerRegistrations(from_file)) {
        // What did decode is not the file's list: keeping it, or writing it
        // back, would lose the registrations that did not.
        dprintfx(D_ALWAYS,
                 "rmdSchedulerRegistrationManager: %s does not decode whole; the registrations stay as they are.\n",
                 _file.path().c_str());
        return false;
    }
    replaceSchedulerRegistrations(from_file);
    return true;
}

rmdSchedulerRegistrationManager::ChangeResult
rmdSchedulerRegistrationManager::storeSchedulerRegistration(SchedulerRegistration* r) {
    if (r == nullptr) return NotStored;
    if (!openFile()) {
        dprintfx(D_ALWAYS, "addSchedulerRegistration() ERROR - Stream is not available.\n");
        return NotStored;
    }
    ChangeResult result = NotStored;
    if (reload()) {
        // Taken after reload, so that a failed save goes back to what the file held and not to an
        // older state of memory.
        const Snapshot before(_registrations);
        // The base class is named because the plain call would reach this class's override, which
        // calls storeSchedulerRegistration again without end.
        SchedulerRegistrationManager::addSchedulerRegistration(r);
        if (doSaveSchedulerRegistrations(_registrations)) {
            result = Stored;
        } else {
            before.restore(*this);
            // The failed save may have left part of the new list in the file, so the old list is
            // written over it. The result stays NotStored whatever this second save does.
            doSaveSchedulerRegistrations(_registrations);
        }
    }
    closeFile();
    return result;
}

rmdSchedulerRegistrationManager::ChangeResult
rmdSchedulerRegistrationManager::unstoreSchedulerRegistration(const string& id) {
    if (!openFile()) {
        dprintfx(D_ALWAYS, "removeSchedulerRegistration() ERROR - Stream is not available.\n");
        return NotStored;
    }
    ChangeResult result = NotStored;
    if (reload()) {
        const Snapshot before(_registrations);
        // An unknown id leaves the list as reload read it, so nothing is written and the file is
        // just closed.
        if (!SchedulerRegistrationManager::removeSchedulerRegistration(id)) {
            result = NotThere;
        } else if (doSaveSchedulerRegistrations(_registrations)) {
            result = Stored;
        } else {
            before.restore(*this);
            doSaveSchedulerRegistrations(_registrations);
        }
    }
    closeFile();
    return result;
}

void rmdSchedulerRegistrationManager::printSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
    if (!dprintf_flag_is_set(D_FULLDEBUG)) return;
    cursor_t c = nullptr;
    for (SchedulerRegistration* r = list.next(c); r != nullptr; r = list.next(c))
        dprintfx(D_FULLDEBUG, "Scheduler <id=\"%s\", hostname=\"%s\", port=%d>\n", r->scheduler_id.c_str(),
                 r->scheduler_hostname.c_str(), r->scheduler_port);
}

// Takes the lock itself, unlike the load and change methods, which rely on their caller to hold
// it. The reference is taken first, before the event can be reached through the queue.
void rmdSchedulerRegistrationManager::queueLocked(RmEvent* event) {
    event->get_ref(__PRETTY_FUNCTION__);
    WRITE_LOCK(lock(), "scheduler_registrations");
    queueEvent(event);
    RELEASE_LOCK(lock(), "scheduler_registrations");
}

