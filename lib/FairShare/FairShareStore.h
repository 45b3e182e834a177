#pragma once
// Where a fair-share table keeps its stored copy. The schedd's fair-share
// queue in the spool implements it; a table without a store keeps nothing.
#include <functional>

class FairShareData;

class FairShareStore {
public:
    virtual ~FairShareStore() = default;

    // Stores the entry, replacing a stored entry of the same name; negative on failure.
    virtual int store(const FairShareData& data) = 0;
    // Removes every stored entry; negative on failure.
    virtual int clear() = 0;
    // Calls fn with every stored entry; -1 when the store cannot be read.
    virtual int scan(const std::function<void(const FairShareData&)>& fn) = 0;
};
