#pragma once
// 237: tells the step's starter to reject the step with the rejection text
// and reads its acknowledgement. After the last failed try the startd
// rejects the step itself: SIGTERM to the starter, status REJECTED with the
// text, status processing and an early machine report.
#include "startd/StartdOutboundTransaction.h"
#include "util/String.h"

class RejectJobOutboundTransaction : public StartdOutboundTransaction {
public:
    // errmsg: the machine's name, ": " and the reason (empty for no reason).
    RejectJobOutboundTransaction(StartdStep* step, const string& errmsg, int retry_count = 0, int retry_max = 3);
    ~RejectJobOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    const string& errmsg() const { return _errmsg; }
    int ackValue() const { return ack; }

private:
    void rejectByStatus();

    string _errmsg;
    int retry_count;
    int retry_max;
    int ack = 0;
};
