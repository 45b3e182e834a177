#pragma once
// Checkpoint progress of a step, sent by the node that checkpoints it. The
// daemons' subclasses act on each event; processData hands an update to the
// operation its event names.
#include "api/common/RemoteCmdParms.h"
#include "sdo/AttributeTable.h"
#include "sdo/Context.h"
#include "sdo/ContextRef.h"

class Step;

class CkptUpdateData : public Context {
public:
    enum event_code : int {
        CKPT_REQUEST = 0,
        CKPT_START = 1,
        CKPT_END = 2,
        CKPT_STATUS = 3,
        CKPT_START_FAIL = 4,
        CKPT_REMOTE = 5,
    };

    CkptUpdateData();
    ~CkptUpdateData() override;

    QV_Type sub_type() const override { return QV_CkptUpdateType; }
    const char* type_name() const override { return "CkptUpdateData"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // Dispatches by event: a request asks requestCkpt, keeps the answer in
    // okayToCkpt and goes on as a start; the end and the status both end the
    // checkpoint; a remote update does nothing here. The result is the
    // operation's, 0 when there is none. A null step does nothing (-1).
    int processData(Step* step);

    // Records the start on the step (checkpointing 1, the start time) and
    // returns 0; returns 1, changing nothing, when the step already holds
    // this start or the update is a refused request.
    virtual int processCkptStart(Step* step);
    // Records the end time and the result on the step, adds the
    // checkpoint's time to the dispatch's accumulated checkpoint time,
    // clears checkpointing and the start time, and returns 0.
    virtual int processCkptEnd(Step* step);
    virtual int processCkptStartFail(Step*) { return 0; }
    // Whether a checkpoint the startd asks for may be taken now: no, unless
    // a daemon's subclass says so.
    virtual bool requestCkpt(Step*) { return false; }

    // Appends to the message text.
    void ckptErrmsg(const string& text) { errorMsg += text; }
    const char* eventName() const { return eventName(event); }
    static const char* eventName(int event);

    RemoteCmdParms* remoteParms() const { return _remote_parms.get(); }
    void remoteParms(RemoteCmdParms* p) { _remote_parms.reset(p); }

    string stepId;
    event_code event = CKPT_START;
    int startTime = 0;
    int endTime = 0;
    int returnCode = 0;
    // The checkpoint component's own error codes.
    int primaryError = 0;
    int secondaryError = 0;
    int extendedError = 0;
    string errorMsg;
    int willTerminate = 0;
    int wallClockUsed = 0;
    // The answer to a request, sent apart from the object: 1 go ahead.
    int okayToCkpt = 0;

private:
    ContextRef<RemoteCmdParms> _remote_parms;
};
