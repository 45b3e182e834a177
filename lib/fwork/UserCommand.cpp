/*
 * Closes a query's answer with an integer that classifies the requesting user: ending_integer
 * derives it from CmdUser and the administrators' names, and send_ending_integer routes it as an
 * element and ends the record.
 */
#include "fwork/UserCommand.h"

#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

std::vector<string> (*UserCommand::administratorsSource)() = nullptr;

UserCommand::UserCommand(QvStream& stream, Machine* machine) : QvUserCommand(stream, machine) {}

UserCommand::~UserCommand() {
    for (SimpleVector<string>* v : {&CmdUserList, &CmdHostList, &CmdStepList, &CmdJobList, &CmdGroupList,
                                    &CmdClassList, &CmdReservationList, &CmdPartitionList, &CmdBasePartitionList,
                                    &step_ids_list, &CmdDataList, &CmdETagList})
        v->clear();
    CmdOpList.clear();
    CmdElemList.clear();
    CmdUser = string();
}

int UserCommand::check_step(Step*, Job*) { return 1; }

int UserCommand::ending_integer() const {
    // Tested first, so a request without a user gives 2 even when no administrators' source is
    // installed.
    if (CmdUser.length() == 0) return 2;
    if (administratorsSource == nullptr) return 0;
    for (const string& admin : administratorsSource())
        if (admin == CmdUser) return 1;
    return 0;
}

int UserCommand::send_ending_integer() {
    Element* e = Element::allocate_int(ending_integer());
    int routed = stream->route(e);
    if (!routed) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    // The record is ended even after a failed route, so each failure gets its own log line and e
    // is released either way.
    int ended = stream->endofrecord(TRUE);
    if (!ended) dprintfx(D_ALWAYS, "Cannot send end of record\n");
    e->deallocate();
    return routed && ended ? 1 : 0;
}
