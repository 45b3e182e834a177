#include "schedd/CompleteJobInboundTransaction.h"

#include <ctime>

#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

CompleteJobInboundTransaction::~CompleteJobInboundTransaction() = default;

void CompleteJobInboundTransaction::do_command() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    string id;
    time_t queued = 0;
    int result = -1;
    stream->decode();
    if (!stream->route(id)) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job id from API.\n");
    } else {
        dprintfx(D_COMMAND, "@@@ COMPLETE_JOB order from API stepid %s\n", id.c_str());
        if (!stream->route32(queued)) {
            dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job submission time from API.\n");
        } else {
            struct tm tmv {};
            char text[64] = "";
            localtime_r(&queued, &tmv);
            strftime(text, sizeof text, "%c", &tmv);
            dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s submission time %s from API.\n", id.c_str(), text);
            if (d != nullptr && d->jobOwnerCheck(*stream, id, "CompleteJobCmd"))
                result = d->completeJobCommand(id, static_cast<long>(queued));
        }
    }
    status_ = send_ack(result);
}
