/*
 * Carries a host's new protocol version from one daemon to another: the sender writes name,
 * version and two words as one record, and the receiver stores the version on its machine record.
 * Both sides must route the four fields in the same order, as nothing in the code labels them.
 */
#include "fwork/ProtocolResetCommand.h"

#include "fwork/Machine.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

InProtocolResetCommand::~InProtocolResetCommand() = default;

void InProtocolResetCommand::do_command() {
    stream->decode();
    if (!stream->route(host_) || !stream->route(version_) || !stream->route(first_) || !stream->route(second_)) {
        dprintfx(D_ALWAYS, "%s: Unable to receive the protocol reset request.\n", __PRETTY_FUNCTION__);
        status_ = 0;
        return;
    }
    stream->skiprecord();
    if (host_.empty()) {
        dprintfx(D_ALWAYS, "%s: The protocol reset names no host.\n", __PRETTY_FUNCTION__);
        // The status is left alone here and for an unknown host: the request was read, there is
        // just nothing to update.
        return;
    }
    Machine* m = Machine::find_machine(host_.data());
    if (m == nullptr) {
        dprintfx(D_DAEMON, "ProtocolReset: no record of host %s, version %d (%d %d) not kept.\n", host_.data(),
                 version_, first_, second_);
        return;
    }
    m->setVersion(version_);
    // Read back: the line shows what the record holds now.
    dprintfx(D_DAEMON, "ProtocolReset: host %s now speaks protocol version %d (%d %d).\n", m->name().data(),
             m->getLastKnownVersion(), first_, second_);
    // Gives back the reference that came with find_machine, after the last use of m.
    m->rel_ref(nullptr);
}

OutProtocolResetCommand::~OutProtocolResetCommand() = default;

void OutProtocolResetCommand::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    // Copies, because route takes a variable it fills when decoding.
    string host = host_;
    int version = version_, first = first_, second = second_;
    if (!stream->route(host) || !stream->route(version) || !stream->route(first) || !stream->route(second) ||
        !stream->endofrecord(TRUE))
        status_ = 0;
}
