/*
 * Collects the fields that identify a command (number, user id, user name, time stamp) and hands
 * them to StreamSecurity, which makes the seal and checks it. A job carries no seal here: the
 * owner in its credential is checked against the stream it came on. Each function returns 0 or -1,
 * and null parameters or a null job give -1.
 */
#include "api/common/CmdAuthentication.h"

#include <ctime>
#include <vector>

#include "api/common/CmdParms.h"
#include "fwork/InboundTransAction.h"
#include "fwork/StreamSecurity.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

int enCryptData(CmdParms* parms, Vector<unsigned int>& out) {
    out.clear();
    if (!parms) return -1;
    // The stamp is stored in parms itself, so the value sealed below is also the one the receiver
    // reads.
    if (parms->getTimeStamp() == 0) parms->setTimeStamp(::time(nullptr));
    std::vector<unsigned int> seal;
    if (StreamSecurity::sealCmdParms(parms->getCmd(), static_cast<int>(parms->getUid()), parms->getName().data(),
                                     parms->getTimeStamp(), seal) != 0)
        return -1;
    for (unsigned int w : seal) out.insert(w);
    return 0;
}

int checkCmdParms(QvStream& s, CmdParms* parms) {
    if (!parms) return -1;
    Vector<unsigned int>& v = parms->encryptionData();
    std::vector<unsigned int> seal;
    seal.reserve(static_cast<size_t>(v.size()));
    for (int i = 0; i < v.size(); ++i) seal.push_back(v[i]);
    return StreamSecurity::checkCmdParms(s, parms->getCmd(), static_cast<int>(parms->getUid()),
                                         parms->getName().data(), parms->getTimeStamp(), seal);
}

int deCryption(QvStream& s, Job* job) {
    if (!job) return -1;
    Credential* owner = job->credential();
    if (!owner) {
        dprintfx(D_ALWAYS, "%s: Job %s carries no owner; refused.\n", dprintf_command(), job->id().data());
        return -1;
    }
    return StreamSecurity::checkJobOwner(s, static_cast<int>(owner->uid()), owner->userName().data());
}

int deCryption(Job* job) {
    Thread* self = Thread::getThread();
    // A thread without a Thread object, or one running another kind of transaction, leaves t null
    // and ends in the refusal below.
    auto* t = self ? dynamic_cast<InboundTransAction*>(self->transaction) : nullptr;
    if (!t || !t->getStream()) {
        dprintfx(D_ALWAYS, "%s: Job %s did not arrive on a connection; refused.\n", dprintf_command(),
                 job ? job->id().data() : "");
        return -1;
    }
    return deCryption(*t->getStream(), job);
}
