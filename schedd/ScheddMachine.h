#pragma once
// The schedd's machine: a machine record with the queue of the schedd's steps
// that have business on it. Each queued entry holds one step reference.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "config/QvMachine.h"
#include "fwork/SocketType.h"
#include "util/UiList.h"

class MachineQueue;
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

    // Stream queues to named services of this machine at a port (such as
    // the "API" process of an interactive job): made when first asked for;
    // the machine keeps one reference until deleteQueue or its end.
    MachineQueue* getQueue(const char* service, int port, SocketType type);
    // 1 when such a queue was removed.
    int deleteQueue(const char* service, int port, SocketType type);
    int hasQueue(const char* service, int port, SocketType type);

private:
    typedef std::pair<std::string, std::pair<int, int>> QueueKey;
    std::mutex service_queue_lock;
    std::map<QueueKey, MachineQueue*> service_queues;

    std::mutex queue_lock;
    UiList<ScheddStep> queuedSteps;
};
