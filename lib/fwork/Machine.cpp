/*
 * Keeps one record per host in a process-wide table and hands transactions to queues owned by that
 * record. Lookups and creation both run under the table's lock, so a name resolves to one record
 * however many threads ask. Each record then guards its own state with separate locks: protocol
 * versions, change marks, extra addresses and the queue collections. The queue methods find or
 * make a queue under queue_lock_ and call enQueue after letting it go, since enQueue may run the
 * transaction at once.
 */
#include "fwork/Machine.h"

#include <atomic>
#include <string>
#include <unordered_map>

#include "fwork/MachineDgramQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "thread/LockTrace.h"
#include "util/HostName.h"
#include "util/dprintf.h"

// Both ports are read each time a transaction is queued to a master, not when the record is made,
// so a change applies from the next call on.
int Machine::master_stream_port = 9616;
int Machine::master_dgram_port = 9617;

namespace {


// One lock covers a search and the insertion that may follow it; splitting the two would let two
// threads add the same host.
struct MachineTable {
    std::mutex lock;
    // Keyed by canonicalHostKey; names in a bucket are told apart by nameCompare.
    std::unordered_multimap<std::string, Machine*> records;
};

// Never destroyed: threads may still look machines up while the process exits.
MachineTable& table() {
    static MachineTable* t = new MachineTable;
    return *t;
}

Machine* default_create(const char* name) { return new Machine(name); }

// Atomic because get_machine may read it while another thread installs a function. It holds
// default_create from the start and setCreateFunction swaps null for it, so get_machine can call
// it unchecked.
std::atomic<Machine::CreateFunction> create_function{default_create};

// The caller must hold t.lock. The key only narrows the search to a few records; nameCompare
// decides, so two hosts that share a key stay separate records.
Machine* lookup(MachineTable& t, const char* name) {
    string key = canonicalHostKey(name);
    auto range = t.records.equal_range(std::string(key.data()));
    for (auto it = range.first; it != range.second; ++it)
        if (::nameCompare(it->second->name().data(), name) == 0) return it->second;
    return nullptr;
}

bool trace_refs() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE_REF); }

}  // namespace

Machine::Machine(const char* name) : name_(name) {}

Machine::~Machine() = default;

Machine* Machine::find_machine(const char* name, int) {
    if (name == nullptr || *name == '\0') return nullptr;
    MachineTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    Machine* m = lookup(t, name);
    // The reference is taken while the table is still locked; the caller owes one rel_ref for it.
    if (m) m->get_ref("Machine::find_machine");
    return m;
}

Machine* Machine::get_machine(const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    MachineTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    Machine* m = lookup(t, name);
    if (m == nullptr) {
        // The creation function runs with the table locked, so that a second thread asking for the
        // same new name waits and then finds this record. It must therefore not call find_machine
        // or get_machine itself: the mutex is not recursive and the thread would block on itself.
        m = create_function.load()(name);
        m->get_ref("Machine::get_machine");  // the table's reference
        t.records.emplace(std::string(canonicalHostKey(name).data()), m);
    }
    return m;
}

void Machine::setCreateFunction(CreateFunction fn) { create_function.store(fn ? fn : default_create); }

int Machine::nameCompare(const char* a, const char* b) { return ::nameCompare(a, b); }

int Machine::get_ref(const char* label) {
    int n = RefCount::get_ref(label);
    if (trace_refs())
        dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", name_.data(), n,
                 label ? label : "NULL");
    return n;
}

int Machine::rel_ref(const char* label) {
    // The trace is written before the release, which may destroy the record.
    if (trace_refs())
        dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", name_.data(), display_ref() - 1,
                 label ? label : "NULL");
    return RefCount::rel_ref(label);
}

int Machine::getLastKnownVersion() {
    READ_LOCK(protocol_lock_, "protocol lock");
    int v = last_known_version_;
    RELEASE_LOCK(protocol_lock_, "protocol lock");
    return v;
}

int Machine::getVersion() {
    READ_LOCK(protocol_lock_, "protocol lock");
    int v = protocol_version_;
    RELEASE_LOCK(protocol_lock_, "protocol lock");
    return v;
}

// Both versions change under one write lock. After setVersion(5) and then setVersion(-1),
// getVersion gives -1 while getLastKnownVersion still gives 5. The change mark is set inside that
// lock, so a setChangeBit override must not take the protocol lock again.
void Machine::setVersion(int v) {
    WRITE_LOCK(protocol_lock_, "protocol lock");
    protocol_version_ = v;
    setChangeBit(QV_VarProtocol);
    if (v != -1) last_known_version_ = v;
    RELEASE_LOCK(protocol_lock_, "protocol lock");
}

void Machine::setChangeBit(QV_Specification spec) {
    std::lock_guard<std::mutex> g(changes_lock_);
    // A set, so marking the same attribute twice leaves one entry.
    changes_.insert(spec);
}

int Machine::changeBitIsSet(QV_Specification spec) {
    std::lock_guard<std::mutex> g(changes_lock_);
    return changes_.count(spec) ? 1 : 0;
}

int Machine::queueStreamMaster(OutboundTransAction* t) {
    MachineQueue* q;
    {
        std::lock_guard<std::mutex> g(queue_lock_);
        const int port = master_stream_port;
        q = master_queues_.get(port, [port] {
            return new MachineStreamQueue("master", port, AfInet, MachineQueue::QV_TOL);
        });
    }
    // Called without queue_lock_: in a single-threaded process enQueue runs the transaction before
    // it returns, and a transaction that queues another one to this machine would otherwise block
    // on the lock its own thread holds.
    return q->enQueue(t, this);
}

int Machine::queueTransaction(OutboundTransAction* t, const char* service, int port, SocketType type) {
    MachineQueue* q;
    {
        std::lock_guard<std::mutex> g(queue_lock_);
        // Stream and datagram queues sit in separate collections, so the same port number can be
        // in use for both without one being taken for the other.
        if (type == SockDgram)
            q = service_dgram_queues_.get(port, [&] { return new MachineDgramQueue(service, port); });
        else
            q = service_queues_.get(port, [&] {
                return new MachineStreamQueue(service, port, AfInet, MachineQueue::QV_TOL);
            });
    }
    return q->enQueue(t, this);
}

int Machine::queueDgramMaster(OutboundTransAction* t) {
    MachineQueue* q;
    {
        std::lock_guard<std::mutex> g(queue_lock_);
        const int port = master_dgram_port;
        q = master_dgram_queues_.get(port, [port] { return new MachineDgramQueue("master", port); });
    }
    return q->enQueue(t, this);
}

int Machine::requestReusableStreams(int port) { return MachineQueue::requestReusableStreams(this, port); }

int Machine::removeReusableStreamsRequest(int port) { return MachineQueue::removeReusableStreamsRequest(this, port); }

int Machine::add_aux_in_addr_v4(uint32_t addr) {
    std::lock_guard<std::mutex> g(aux_lock_);
    aux_v4_.insert(addr);
    return 1;
}

// Addresses are not counted: one added twice is gone after a single removal, and a second removal
// returns 0.
int Machine::remove_aux_in_addr_v4(uint32_t addr) {
    std::lock_guard<std::mutex> g(aux_lock_);
    return aux_v4_.erase(addr) > 0 ? 1 : 0;
}

bool Machine::has_aux_in_addr_v4(uint32_t addr) {
    std::lock_guard<std::mutex> g(aux_lock_);
    return aux_v4_.count(addr) > 0;
}
