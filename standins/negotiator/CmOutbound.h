#pragma once
// What the stand-in sends: the start order (3) to a step's schedd, the
// resync (25, then 118) to a schedd, and a startd's limit order (90) back
// to it.
#include <string>
#include <vector>

#include "CmTable.h"
#include "fwork/OutboundTransAction.h"

class CmOutbound : public OutboundTransAction {
public:
    // A start order; takes over the order's step reference.
    static CmOutbound* startOrder(const CmTable::Order& order);
    static CmOutbound* sendAllJobs(const std::string& schedd);
    static CmOutbound* enableQueue(const std::string& schedd);
    static CmOutbound* stepLimit(const std::string& startd, const std::string& stepId, int limitType);
    ~CmOutbound() override;

    void do_command() override;
    int reInit(int attempt) override;
    // The table has its own lock: an order waiting for a schedd's answer must
    // not keep the control token from the inbound handlers (that schedd may be
    // waiting on one of them).
    void set_thread_control() override;

private:
    CmOutbound(int command, const std::string& peer);
    void doStartOrder();
    void doSendAllJobs();
    void finishResync();

    std::string peer_;
    CmTable::Order order_;
    int limit_type_ = 0;
    bool answered_ = false;  // the start order's outcome was taken
    bool sent_ = false;      // the resync request went out
    std::vector<Job*> jobs_;
};
