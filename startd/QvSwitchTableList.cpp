#include "startd/QvSwitchTableList.h"

#include "thread/LockTrace.h"

QvSwitchTableList::~QvSwitchTableList() { clearNetworkTableList(); }

int QvSwitchTableList::size() {
    READ_LOCK(_table_list_lock, "QvSwitchTableList");
    int n = static_cast<int>(tables_.size());
    RELEASE_LOCK(_table_list_lock, "QvSwitchTableList");
    return n;
}

void QvSwitchTableList::clearNetworkTableList() {
    WRITE_LOCK(_table_list_lock, "QvSwitchTableList");
    tables_.clear();
    RELEASE_LOCK(_table_list_lock, "QvSwitchTableList");
}

void QvSwitchTableList::writeLock() { WRITE_LOCK(_table_list_lock, "QvSwitchTableList"); }

void QvSwitchTableList::unlock() { RELEASE_LOCK(_table_list_lock, "QvSwitchTableList"); }
