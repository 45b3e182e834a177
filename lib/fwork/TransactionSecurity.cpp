/*
 * Sends each security step through an atomic function pointer, so a layer can be installed without
 * changing the callers. The two checks always hold a function, because install replaces null with
 * the default; the method choice may be null, and outboundMethod then asks the stream.
 */
#include "fwork/TransactionSecurity.h"

#include <atomic>

#include "fwork/Machine.h"
#include "fwork/TransactionHeader.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {

int default_outbound(QvStream&, TransactionHeader&) { return 1; }

// Judges by the announced method alone and reads nothing from the stream; peer may be null and
// serves only the log line.
int default_inbound(QvStream&, TransactionHeader& h, Machine* peer) {
    if (h.security == SEC_NOT_SET) return 1;
    dprintfx(D_ALWAYS, "%s: Security method %d announced by %s is not supported; closing the connection.\n",
             dprintf_command(), h.security, peer ? peer->name().data() : "an unknown peer");
    return 0;
}

std::atomic<TransactionSecurity::OutboundCheck> outbound_check{default_outbound};
std::atomic<TransactionSecurity::InboundCheck> inbound_check{default_inbound};
std::atomic<TransactionSecurity::MethodChoice> method_choice{nullptr};

}  // namespace

void TransactionSecurity::install(OutboundCheck outbound, InboundCheck inbound) {
    outbound_check.store(outbound ? outbound : default_outbound);
    inbound_check.store(inbound ? inbound : default_inbound);
}

void TransactionSecurity::installMethod(MethodChoice choice) { method_choice.store(choice); }

SecurityMethod TransactionSecurity::outboundMethod(QvStream& stream) {
    // Loaded once, so the pointer tested is the one called even if installMethod runs in between.
    MethodChoice choice = method_choice.load();
    return choice ? choice(stream) : stream.securityMethod();
}

int TransactionSecurity::outbound(QvStream& stream, TransactionHeader& header) {
    return outbound_check.load()(stream, header);
}

int TransactionSecurity::inbound(QvStream& stream, TransactionHeader& header, Machine* peer) {
    return inbound_check.load()(stream, header, peer);
}
