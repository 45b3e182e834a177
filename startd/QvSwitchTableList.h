#pragma once
// The network tables of one step, in the order they were added. The tables
// themselves come with the network-table work: a list here starts empty.
#include <vector>

#include "thread/Semaphore.h"

class QvSwitchTable;

class QvSwitchTableList {
public:
    QvSwitchTableList() = default;
    ~QvSwitchTableList();
    QvSwitchTableList(const QvSwitchTableList&) = delete;
    QvSwitchTableList& operator=(const QvSwitchTableList&) = delete;

    int size();
    // Forgets every table under the write lock.
    void clearNetworkTableList();
    void writeLock();
    void unlock();

    bool _is_child_ready = false;

private:
    Semaphore _table_list_lock{1, 0};
    std::vector<QvSwitchTable*> tables_;
};
