#pragma once
// MoveSpoolJobsCmd (156) to the resource manager, for a moved job of an
// outside scheduler; otherwise as the central manager's.
#include "schedd/MoveSpoolJobsCMOutboundTransaction.h"

class MoveSpoolJobsResmgrOutboundTransaction : public MoveSpoolJobsCMOutboundTransaction {
public:
    MoveSpoolJobsResmgrOutboundTransaction(RkJob* job, const string& orig_schedd_host, int last_job, Semaphore* sem)
        : MoveSpoolJobsCMOutboundTransaction(job, orig_schedd_host, last_job, sem) {
        destination(QV_XactResd);
    }
    ~MoveSpoolJobsResmgrOutboundTransaction() override;

protected:
    bool toResourceManager() const override { return true; }
};
