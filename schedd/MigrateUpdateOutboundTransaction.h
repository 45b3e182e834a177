#pragma once
// Sends migration progress data (command 239) to a master: the data object,
// then the end of the record; with an acknowledgement wanted, one int back.
#include "fwork/OutboundTransAction.h"

class MigrateUpdateData;

class MigrateUpdateOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int Command = 239;

    // Takes over the caller's reference on data.
    MigrateUpdateOutboundTransaction(MigrateUpdateData* data, bool wantAck);
    ~MigrateUpdateOutboundTransaction() override;

    MigrateUpdateData* data() const { return _data; }
    void do_command() override;

private:
    MigrateUpdateData* _data;
    bool want_ack;
};
