// The stand-in's part of the move command's client: the first record as a
// transaction on a test connection.
#include "standins/movespool/MoveSpoolClient.h"

#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/PeerConnection.h"

MoveAnswers MoveSpoolClient::move(PeerConnection& c, Job* job, const MoveSpec& spec) {
    MoveAnswers a;
    if (!c.send(Outgoing(MoveSpoolJobsCmd).put([&spec](QvStream& s) { return encodeFirst(s, spec); }))) return a;
    return continueMove(c.stream(), job, spec);
}
