#pragma once
// MoveSpoolJobsCmd (156) from the spool move command: one job of a fenced
// schedd's spool, with its executables and job command file, adopted by this
// schedd, stored, and announced to its manager. Only a daemon or one of the
// cluster's administrators may move jobs.
#include "fwork/InboundTransAction.h"
#include "util/String.h"

class QvMachine;
class RkJob;
class ScheddJob;

class MoveSpoolJobsInboundTransaction : public InboundTransAction {
public:
    MoveSpoolJobsInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~MoveSpoolJobsInboundTransaction() override;

    int commandFilter() override;
    void do_command() override;

private:
    int answer(int value);
    // Removes what the move put in the spool and ends the job here.
    void cleanUp();
    void returnData(int rc, const string& text, int flag);

    int ack = 1;
    int cmd = -1;
    string my_hostname;
    string jid;
    string message;
    QvMachine* myMachine = nullptr;
    ScheddJob* sj = nullptr;
    RkJob* job = nullptr;
    int port_ = -1;
    string host_;
};
