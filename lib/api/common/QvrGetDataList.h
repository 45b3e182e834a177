#pragma once
// The list of a cluster's unavailable machines that qvr_get_data hands out
// (QVR_ClusterGetUnavailableMachineList): machine records of its own, made
// from the states the cluster query carried, read in order with a cursor.
// The cluster holds the list and frees it with itself.
#include <vector>

#include "sdo/Context.h"

class QvMachine;

class QvrUnavailableMachineList : public Context {
public:
    QvrUnavailableMachineList() = default;
    ~QvrUnavailableMachineList() override;

    // Takes a reference on m.
    void add(QvMachine* m);
    // The first machine (the cursor starts again), then each next one; null
    // after the last.
    QvMachine* first();
    QvMachine* next();
    int size() const { return static_cast<int>(machines_.size()); }

private:
    std::vector<QvMachine*> machines_;
    size_t next_ = 0;
};
