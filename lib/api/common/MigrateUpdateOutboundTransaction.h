#pragma once
// Migration progress (command 239, stream socket): the update as one object,
// one reference held on it. The sender sets the route's origin and
// destination. Only a schedd (which answers 1) and a master (which answers
// whether its migrate program still runs) send an answer; the central manager
// and the waiting command answer nothing, and a starter is not asked. A verify
// the master answers 0 calls the update's abortMigration once the answer is
// read. A failed send is tried again up to the retry limit.
#include "api/common/UpdateOutboundTransaction.h"

class MigrateUpdateData;

class MigrateUpdateOutboundTransaction : public UpdateOutboundTransaction {
public:
    static constexpr int DefaultRetryLimit = 3;

    MigrateUpdateOutboundTransaction(MigrateUpdateData* data, unsigned origin, unsigned destination,
                                     int retryLimit = DefaultRetryLimit);
    ~MigrateUpdateOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    // Whether the receiver of this destination kind answers.
    static bool answers(unsigned destination);

    MigrateUpdateData* data() const { return _data; }
    // The receiver's answer; -1 before one came or when none is read.
    int answer() const { return _answer; }

private:
    MigrateUpdateData* _data;
    int _answer = -1;
};
