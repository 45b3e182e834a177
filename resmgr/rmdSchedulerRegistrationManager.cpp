#include "resmgr/rmdSchedulerRegistrationManager.h"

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

}  // namespace

rmdSchedulerRegistrationManager::rmdSchedulerRegistrationManager() : _file(RegistrationTexts, "scheduler_registrations") {}

rmdSchedulerRegistrationManager::~rmdSchedulerRegistrationManager() = default;

int rmdSchedulerRegistrationManager::openFile() {
    const RmSpoolFile::OpenResult r = _file.open();
    if (r == RmSpoolFile::Created) {
        dprintfx(D_FULLDEBUG, "Scheduler registration file is new and will be initialized to contain no registrations.\n");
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
    ContextList<SchedulerRegistration> from_file;
    asRegistrationList(from_file);
    doLoadSchedulerRegistrations(from_file);
    replaceSchedulerRegistrations(from_file);
    printSchedulerRegistrations(_registrations);
    closeFile();
}

void rmdSchedulerRegistrationManager::printSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
    if (!dprintf_flag_is_set(D_FULLDEBUG)) return;
    cursor_t c = nullptr;
    for (SchedulerRegistration* r = list.next(c); r != nullptr; r = list.next(c))
        dprintfx(D_FULLDEBUG, "Scheduler <id=\"%s\", hostname=\"%s\", port=%d>\n", r->scheduler_id.c_str(),
                 r->scheduler_hostname.c_str(), r->scheduler_port);
}

void rmdSchedulerRegistrationManager::queueLocked(RmEvent* event) {
    event->get_ref(__PRETTY_FUNCTION__);
    WRITE_LOCK(lock(), "scheduler_registrations");
    queueEvent(event);
    RELEASE_LOCK(lock(), "scheduler_registrations");
}

void rmdSchedulerRegistrationManager::queueEvent(RmEvent* event) {
    if (event == nullptr) return;
    dprintfx(D_FULLDEBUG, "%s: event type %d released, events are not delivered to registered schedulers yet.\n",
             "rmdSchedulerRegistrationManager::queueEvent()", static_cast<int>(event->eventType()));
    event->rel_ref(__PRETTY_FUNCTION__);
}
