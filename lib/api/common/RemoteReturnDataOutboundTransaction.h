#pragma once
// RemoteReturnCmd (136): one return data object to where it goes. Towards a
// waiting command (an "API" queue) it travels without the daemons'
// handshake, the command being no daemon; towards a schedd of another
// cluster it travels on that cluster's TLS queue. The receiver answers one
// int: 1 when it decoded the data.
#include "fwork/OutboundTransAction.h"

class ReturnData;

class RemoteReturnDataOutboundTransaction : public OutboundTransAction {
public:
    // Keeps a reference on data; origin and destination are the caller's
    // (schedd to API for a command, schedd to schedd for a relay).
    explicit RemoteReturnDataOutboundTransaction(ReturnData* data);
    ~RemoteReturnDataOutboundTransaction() override;

    void do_command() override;
    // A few more deliveries, then the data is given up with a line naming it.
    int reInit(int attempt) override;

    ReturnData* data() const { return data_; }
    // The answer of the receiver; -1 before one came.
    int answer() const { return answer_; }

    static constexpr int RetryMax = 3;

private:
    ReturnData* data_;
    int answer_ = -1;
};
