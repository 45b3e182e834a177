#pragma once
// True for the queues object of a table: the same network, context and table.
#include "job/QvSwitchTable.h"
#include "startd/NetworkTableTxQueues.h"

class FindQueues {
public:
    explicit FindQueues(QvSwitchTable* table) : _table(table) {}
    bool operator()(const NetworkTableTxQueues* q) const {
        return q != nullptr && _table != nullptr && q->_network_id == _table->networkId &&
               q->_context_id == _table->contextId && q->_table_id == _table->tableId;
    }

private:
    QvSwitchTable* _table;
};
