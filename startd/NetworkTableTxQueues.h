#pragma once
// The stream queues of one network table of one step, one per target
// machine. Each map entry holds a reference on its machine and one on its
// queue; the object deletes itself when its own count drops to 0.
#include <cstdint>
#include <map>

#include "thread/Semaphore.h"
#include "util/String.h"

class MachineStreamQueue;
class QvMachine;
class StartdMachine;

class NetworkTableTxQueues {
public:
    NetworkTableTxQueues(uint64_t network_id, int context_id, int table_id);
    NetworkTableTxQueues(const NetworkTableTxQueues&) = delete;
    NetworkTableTxQueues& operator=(const NetworkTableTxQueues&) = delete;

    virtual int get_ref(const char* label);
    // Below 0 aborts; at 0 the queues are released and the object deleted.
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    // The queue to machine, made on first use; with a reference for the caller.
    MachineStreamQueue* getQueue(StartdMachine* machine);
    // Releases every queue and machine and empties the map.
    void clearQueueList();
    int queueCount();

    // "(Network Id = %llu, Context Id = %d, Table Id = %d)".
    string identity() const;

    const uint64_t _network_id;
    const int _context_id;
    const int _table_id;

protected:
    virtual ~NetworkTableTxQueues();

private:
    Semaphore ref_lock{1, 0};
    int ref_count = 0;
    Semaphore _queue_list_lock{1, 0};
    std::map<const QvMachine*, MachineStreamQueue*> _queue_list;
};
