#include "master/GetScheddListInboundTransaction.h"

#include <memory>

#include "master/Master.h"
#include "sdo/ArrayElement.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

GetScheddListInboundTransaction::GetScheddListInboundTransaction(QvStream& stream, Machine* machine)
    : InboundTransAction(stream, machine) {}

GetScheddListInboundTransaction::~GetScheddListInboundTransaction() = default;

void GetScheddListInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ GetScheddListTx\n");
    std::unique_ptr<SimpleVector<string>> names(Master::theMaster ? Master::theMaster->getActivePublicSchedds()
                                                                  : new SimpleVector<string>(0, 1));
    stream->encode();
    Element* e = ArrayElement::from(*names);
    status_ = stream->route(e);
    if (status_) status_ = stream->endofrecord(TRUE);
    e->deallocate();
}
