#pragma once
// The network tables of one step, in the order they were added; every
// entry holds one reference on its table. The list's lock is taken before
// a table's "Switch Table Lock". saveNetworkTable, allocateTable,
// allTablesLoaded and sendAllTables take no list lock: the step calls them
// between writeLock() and unlock().
#include <vector>

#include "thread/Semaphore.h"
#include "util/String.h"

class QvSwitchTable;
class StartdStep;

class QvSwitchTableList {
public:
    QvSwitchTableList() = default;
    QvSwitchTableList(QvSwitchTableList& source);
    ~QvSwitchTableList();
    QvSwitchTableList& operator=(const QvSwitchTableList&) = delete;

    // True when added; false for null or when an equal table is present.
    bool insertNetworkTable(QvSwitchTable* t);
    // The list's table now holding t's entries, with a reference for the
    // caller; null for a null table.
    QvSwitchTable* addNetworkTable(QvSwitchTable* t, string& sender, int* count);
    QvSwitchTable* addNetworkTable(QvSwitchTable* t, int total_tasks, int& count);
    void saveNetworkTable(QvSwitchTable* t);
    // A new empty table of the model's kind and identity, appended.
    QvSwitchTable* allocateTable(QvSwitchTable* model);
    void clearNetworkTableList();
    void displaySwitchTables();
    bool areAllTablesLoaded();
    bool allTablesLoaded();
    void markLoaded(QvSwitchTable* t);
    std::vector<QvSwitchTable*>& getNetworkTables(std::vector<QvSwitchTable*>& out);
    int size();
    // The i-th table without a new reference; null outside the list.
    QvSwitchTable* getSwitchTable(int i);
    // The table matching t, without a new reference and without the list's
    // lock (the caller holds it); null when none matches.
    QvSwitchTable* findTable(QvSwitchTable* t) { return t != nullptr ? findMatching(t) : nullptr; }
    void writeLock();
    void unlock();
    // Queues every table to the host (a known machine) and sets the
    // child-ready flag; an unknown host changes nothing.
    void sendAllTables(string& host, StartdStep* step);
    // Queues every loaded table not yet sent (marking it sent).
    void verifyTablesSent(string& host, StartdStep* step);

    bool isChildReady() const { return _is_child_ready; }
    void isChildReady(bool v) { _is_child_ready = v; }

    bool _is_child_ready = false;

private:
    QvSwitchTable* findMatching(QvSwitchTable* t);
    Semaphore _table_list_lock{1, 0};
    std::vector<QvSwitchTable*> _network_tables;
};
