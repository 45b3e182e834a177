#pragma once
// What a Mutex wraps; Condition reaches it to wait.
#include <mutex>

class MutexInternal {
public:
    std::mutex m;
};
