#pragma once
// Connection and transaction counts of one peer machine.
#include <mutex>

enum countType {
    TOTAL_CONNECTIONS = 0,
    FAILED_CONNECTIONS = 1,
    TOTAL_IN_TRANSACTIONS = 2,
    FAILED_IN_TRANSACTIONS = 3,
    TOTAL_OUT_TRANSACTIONS = 4,
    FAILED_OUT_TRANSACTIONS = 5,
};

class TransActionCounter {
public:
    static constexpr int COUNT_TYPES = 6;

    // Adds one to the counter of that kind; a kind out of range is ignored.
    void incrData(countType kind);
    // The counter's value; 0 for a kind out of range.
    long getData(countType kind) const;

private:
    mutable std::mutex lock_;
    long data_[COUNT_TYPES] = {};
};
