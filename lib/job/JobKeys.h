#pragma once
// The job keys a schedd hands out: a base, the keys in use (a bit per key)
// and the keys found twice, under the key lock.
#include <vector>

#include "thread/Semaphore.h"
#include "util/String.h"
#include "util/UiList.h"

struct DuplicateKey {
    int key;
    string step_id;
};

class JobKeys {
public:
    JobKeys() = default;
    ~JobKeys();
    JobKeys(const JobKeys&) = delete;
    JobKeys& operator=(const JobKeys&) = delete;

    int job_key_base = 0;
    int job_key_base_set = 0;
    int last_assigned_key = 0;
    std::vector<bool> job_keys;
    // The list owns its entries.
    UiList<DuplicateKey> duplicate_keys;
    Semaphore job_key_lock{1, 0};
};
