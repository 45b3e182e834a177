#include "api/common/ZelmarCkptParms.h"

#include "job/Credential.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "util/dprintf.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<ZelmarCkptParms>(QV_ZelmarCkptParmsType);
    return true;
}();
}  // namespace

ZelmarCkptParms::ZelmarCkptParms(CmdType origin) : CkptParms(origin) {
    ckptTimeLimit.type = QvLimit::LIMIT_CKPT_TIME;
    ckptTimeLimit.setLabels();
    type = CKPT_AND_CONTINUE;
    waitOption = WAIT;
}

ZelmarCkptParms::~ZelmarCkptParms() {
    if (_credential != nullptr) _credential->rel_ref(__PRETTY_FUNCTION__);
}

void ZelmarCkptParms::credential(Credential* c) {
    static const char* fn = "void ZelmarCkptParms::credential(Credential*)";
    if (c != nullptr) c->get_ref(fn);
    if (_credential != nullptr) _credential->rel_ref(fn);
    _credential = c;
}

Element* ZelmarCkptParms::cmdTypeElement() const { return Element::allocate_int(getFlags()); }

int ZelmarCkptParms::cmdTypeFromPeer(Element* e) {
    int v = 0;
    if (!e->to_int(v) || v < CMD_FROM_USER || v > CMD_FROM_STARTD) return 0;
    setFlags(static_cast<CmdType>(v));
    return 1;
}

const AttributeTable& ZelmarCkptParms::table() {
    static const AttributeTable t = AttributeTable::of<ZelmarCkptParms, CkptParms>(
        attr<&ZelmarCkptParms::jobId>(QV_VarZelmarCkptParmsJobId, "zelmar_job_id"),
        attr<&ZelmarCkptParms::host>(QV_VarZelmarCkptParmsHost, "host"),
        attr<&ZelmarCkptParms::text>(QV_VarZelmarCkptParmsText, "text"),
        attr<&ZelmarCkptParms::softLimitExceeded>(QV_VarZelmarCkptParmsSoftLimitExceeded, "soft_limit_exceeded"),
        attr<&ZelmarCkptParms::ckptTimeLimit2>(QV_VarZelmarCkptParmsCkptTimeLimit, "ckpt_time_limit2"),
        attr<&ZelmarCkptParms::cmdTypeElement, &ZelmarCkptParms::cmdTypeFromPeer>(QV_VarZelmarCkptParmsCmdType,
                                                                                  "cmd_type"));
    return t;
}
