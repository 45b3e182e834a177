#pragma once
// The persistent energy capping queue; filled in with the capping work.

class EnergyCappingQueue {
public:
    EnergyCappingQueue(const char* path, int flags, int mode);
    int readEnergyQueue();
};
