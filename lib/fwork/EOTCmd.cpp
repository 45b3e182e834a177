#include "fwork/EOTCmd.h"

#include "fwork/SslFileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"

void EOTCmd::set_thread_control() { Thread::loseControl(); }

void EOTCmd::do_command() {
    if (stream == nullptr) return;
    stream->encode();
    if (!stream->endofrecord(TRUE)) status_ = 0;
    // TLS ends with its close notice, so the peer sees a clean end and not
    // a cut connection.
    if (stream->securityMethod() == SEC_SSL)
        if (auto* tls = dynamic_cast<SslFileDesc*>(stream->connection())) tls->sslShutdown();
}
