#pragma once
// The stream queue to a region manager. When a send fails it tells the
// process how long the region manager has been silent (regmgrRecovery with
// the seconds since its last answer, or since the queue was made).
#include <atomic>
#include <ctime>

#include "fwork/MachineStreamQueue.h"

class RegionalManagerQueue : public MachineStreamQueue {
public:
    RegionalManagerQueue(const char* service, int port, SocketFamily family, int tolerance);

    // Where the queue takes the time from (tests move it).
    static time_t (*clock)();

protected:
    ~RegionalManagerQueue() override;
    void attemptSucceeded(OutboundTransAction* t) override;
    void attemptFailed(OutboundTransAction* t) override;

private:
    std::atomic<time_t> last_answer_;
};
