/*
 * Hands out the stream queue of a target machine, making it the first time it is asked for, and
 * ends all of them when the table object goes. Two locks split the state: ref_lock guards only the
 * object's own count, and _queue_list_lock guards the map. getQueue looks under the read lock and
 * turns to the write lock only when the machine is missing. rel_ref calls clearQueueList before
 * the delete, since the defaulted destructor would give back no references.
 */
#include "startd/NetworkTableTxQueues.h"

#include <cstdio>
#include <cstdlib>

#include "config/QvMachine.h"
#include "fwork/MachineStreamQueue.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

NetworkTableTxQueues::NetworkTableTxQueues(uint64_t network_id, int context_id, int table_id)
    : _network_id(network_id), _context_id(context_id), _table_id(table_id) {}

NetworkTableTxQueues::~NetworkTableTxQueues() = default;

string NetworkTableTxQueues::identity() const {
    char buf[128];
    snprintf(buf, sizeof buf, "(Network Id = %llu, Context Id = %d, Table Id = %d)",
             static_cast<unsigned long long>(_network_id), _context_id, _table_id);
    return string(buf);
}

int NetworkTableTxQueues::get_ref(const char*) {
    ref_lock.p();
    const int n = ++ref_count;
    ref_lock.v();
    return n;
}

int NetworkTableTxQueues::rel_ref(const char*) {
    ref_lock.p();
    const int n = --ref_count;
    ref_lock.v();
    // n is a copy made under ref_lock, so only the release that reached 0 sees 0 here, and
    // returning n after the delete touches no member.
    if (n < 0) std::abort();  // unbalanced release
    if (n == 0) {
        clearQueueList();
        delete this;
    }
    return n;
}

int NetworkTableTxQueues::display_ref() {
    ref_lock.p();
    const int n = ref_count;
    ref_lock.v();
    return n;
}

int NetworkTableTxQueues::queueCount() {
    READ_LOCK(_queue_list_lock, "_queue_list_lock");
    const int n = static_cast<int>(_queue_list.size());
    RELEASE_LOCK(_queue_list_lock, "_queue_list_lock");
    return n;
}

MachineStreamQueue* NetworkTableTxQueues::getQueue(StartdMachine* machine) {
    static const char* fn = "MachineStreamQueue* NetworkTableTxQueues::getQueue(StartdMachine*)";
    if (machine == nullptr) return nullptr;
    READ_LOCK(_queue_list_lock, "_queue_list_lock");
    auto it = _queue_list.find(machine);
    if (it != _queue_list.end()) {
        MachineStreamQueue* q = it->second;
        // Taken while the read lock is held: clearQueueList needs the write lock to empty the map,
        // so the map's own reference still keeps q alive here.
        const int n = q->get_ref(nullptr);
        dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count incremented to %d\n", fn, q->identify().data(), n);
        RELEASE_LOCK(_queue_list_lock, "_queue_list_lock");
        return q;
    }
    RELEASE_LOCK(_queue_list_lock, "_queue_list_lock");
    WRITE_LOCK(_queue_list_lock, "_queue_list_lock");
    MachineStreamQueue* q;
    // Looked up again because another thread may have added the same machine between the two
    // locks; without this a second queue would be made and its emplace refused.
    it = _queue_list.find(machine);
    if (it != _queue_list.end()) {
        q = it->second;
    } else {
        // The queue's first reference belongs to the map.
        q = new MachineStreamQueue(Startd::StartdService, QvMachine::startd_stream_port.load(), AfInet,
                                   MachineQueue::QV_TOL);
        // Keeps the machine, whose address is the map key, alive as long as the entry;
        // clearQueueList gives it back.
        machine->get_ref(fn);
        _queue_list.emplace(machine, q);
    }
    const int n = q->get_ref(nullptr);
    dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count incremented to %d\n", fn, q->identify().data(), n);
    RELEASE_LOCK(_queue_list_lock, "_queue_list_lock");
    return q;
}

void NetworkTableTxQueues::clearQueueList() {
    static const char* fn = "void NetworkTableTxQueues::clearQueueList()";
    WRITE_LOCK(_queue_list_lock, "_queue_list_lock");
    std::map<const QvMachine*, MachineStreamQueue*> held;
    // The swap empties the map in one step, so a getQueue that comes next makes a new queue and
    // does not find one about to be released.
    held.swap(_queue_list);
    RELEASE_LOCK(_queue_list_lock, "_queue_list_lock");
    // Released outside the lock: a queue's last release waits for its sender.
    for (auto& [m, q] : held) {
        const_cast<QvMachine*>(m)->rel_ref(fn);
        q->rel_ref(fn);
    }
}
