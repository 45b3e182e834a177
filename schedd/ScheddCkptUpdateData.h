#pragma once
// A checkpoint update as the schedd acts on it: the startd's request for a
// checkpoint, its start, its failure to start and its end.
#include "api/common/CkptUpdateData.h"

class RkDaemon;
class ScheddStep;

class ScheddCkptUpdateData : public CkptUpdateData {
public:
    explicit ScheddCkptUpdateData(RkDaemon* d = nullptr) : daemon(d) {}
    ~ScheddCkptUpdateData() override;

    // A start (or a granted request) goes to the central manager; a
    // granted request is answered 1 and tells every machine.
    int processCkptStart(Step* step) override;
    // The end: the step's result and messages, the requester and the
    // central manager told, 216 to every machine, and what a product step
    // held back carried out.
    int processCkptEnd(Step* step) override;
    // The checkpoint did not start: the requester told, the marks freed.
    int processCkptStartFail(Step* step) override;
    bool requestCkpt(Step* step) override;

    // Finds and locks the update's step and lets processData dispatch; -1
    // when the step is unknown.
    int runProcessData();

    ScheddStep* schedd_step = nullptr;
    bool send_ack = false;
    RkDaemon* daemon = nullptr;

private:
    RkDaemon& d() const;
    // Removal, else vacate, of a product step held back by the checkpoint.
    void heldBackAction();
};
