#pragma once
// The schedd's machine: a machine record with the queue of the schedd's steps
// that have business on it. Each queued entry holds one step reference.
#include <mutex>

#include "config/QvMachine.h"
#include "util/UiList.h"

class ScheddStep;

class ScheddMachine : public QvMachine {
public:
    explicit ScheddMachine(const char* name) : QvMachine(name) {}
    ~ScheddMachine() override;

    // The schedd installs this as the machine creator.
    static QvMachine* createScheddMachine(const char* name) { return new ScheddMachine(name); }
    static void installCreator() { QvMachine::setCreateFunction(&createScheddMachine); }

    // The scan functions run under the queue lock: they must not enqueue or
    // dequeue on this machine.
    virtual void scanQueuedSteps(void (*fn)(ScheddStep*));
    virtual void scanQueuedSteps(void (*fn)(ScheddStep*, void*), void* arg);
    virtual void enqueueStep(ScheddStep* ss);
    virtual void dequeueStep(ScheddStep* ss);
    int queuedCount();

private:
    std::mutex queue_lock;
    UiList<ScheddStep> queuedSteps;
};
