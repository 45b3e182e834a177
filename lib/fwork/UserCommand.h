#pragma once
// The base of the resource manager's query transactions (jobs, machines,
// machine groups, regions, the cluster, energy tags): the names a request
// lists, the query flags, and the ending integer that closes every answer.
// A query fills the lists from its request and sets the flags before use;
// the base reads nothing from the stream.
//
// The ending integer: 2 when the request named no user (CmdUser empty), 1
// when the user is one of the cluster's administrators (an exact match of
// the name), else 0. The administrators come from administratorsSource,
// which the configuration layer installs; without it nobody is one.
#include <vector>

#include "fwork/QvUserCommand.h"
#include "util/String.h"
#include "util/Vector.h"

class Element;
class Job;
class Machine;
class QvStream;
class Step;

class UserCommand : public QvUserCommand {
public:
    // Every list empty (capacity 0, growth 5).
    UserCommand(QvStream& stream, Machine* machine);
    // Clears every list, then CmdUser.
    ~UserCommand() override;

    // Whether a step goes into the answer; the base takes every step.
    virtual int check_step(Step* step, Job* job);

    // The value send_ending_integer sends for the request's user.
    int ending_integer() const;
    // Routes the ending integer as an integer element on the stream (which
    // the caller has set to encoding) and ends the record. A failed route
    // logs "Cannot send ending integer indicator\n", a failed end of record
    // "Cannot send end of record\n". 1 when both went, else 0.
    int send_ending_integer();

    // The administrators' names of the configuration in use.
    static std::vector<string> (*administratorsSource)();

    Vector<string> CmdUserList{0, 5};
    Vector<string> CmdHostList{0, 5};
    Vector<string> CmdStepList{0, 5};
    Vector<string> CmdJobList{0, 5};
    Vector<string> CmdGroupList{0, 5};
    Vector<string> CmdClassList{0, 5};
    // Declared for the request's form; no resource manager query fills them.
    Vector<string> CmdReservationList{0, 5};
    Vector<string> CmdPartitionList{0, 5};
    Vector<string> CmdBasePartitionList{0, 5};
    // The ids of the steps chosen for the answer, while it is routed.
    Vector<string> step_ids_list{0, 5};
    Vector<string> CmdDataList{0, 5};
    Vector<int> CmdOpList{0, 5};
    // Energy tag names.
    Vector<string> CmdETagList{0, 5};
    // The query flags.
    int CmdT = 0;
    int CmdValue = 0;
    // Set to 1 whenever check_step accepts a step.
    int CmdStepFound = 0;
    int check_host = 0;
    // Not owned: nothing fills it here.
    Vector<Element*> CmdElemList{0, 5};
};
