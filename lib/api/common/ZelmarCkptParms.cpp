/*
 * Adds the checkpoint product's fields and a counted credential to a checkpoint order. The object
 * holds one reference on its credential: the setter swaps it and the destructor drops it. A
 * decoded credential enters through the same setter, so the counting is alike for local and
 * received orders.
 */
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

// The credential has no number of its own in the product's block.
constexpr QV_Specification ZelmarCkptParmsCredential =
    static_cast<QV_Specification>(QV_VarZelmarCkptParmsORIGIN + 7);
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
    // The new reference is taken before the old one is dropped, so setting the credential already
    // held cannot destroy it in between.
    if (c != nullptr) c->get_ref(fn);
    if (_credential != nullptr) _credential->rel_ref(fn);
    _credential = c;
}

// Gives the attribute table the credential as an Element, without adding a reference; null when
// none is held.
Element* ZelmarCkptParms::credentialElement() const { return _credential; }

int ZelmarCkptParms::credentialFromPeer(Element* e) {
    auto* c = dynamic_cast<Credential*>(e);
    // A null or an element of another type is refused with 0, and the credential held before stays
    // in place.
    if (c == nullptr) return 0;
    credential(c);
    return 1;
}

const AttributeTable& ZelmarCkptParms::table() {
    static const AttributeTable t = AttributeTable::of<ZelmarCkptParms, CkptParms>(
        attr<&ZelmarCkptParms::jobId>(QV_VarZelmarCkptParmsJobId, "zelmar_job_id"),
        attr<&ZelmarCkptParms::scheddHost>(QV_VarZelmarCkptParmsHost, "schedd_host"),
        attr<&ZelmarCkptParms::ckptDir>(QV_VarZelmarCkptParmsText, "ckpt_dir"),
        attr<&ZelmarCkptParms::softLimitExceeded>(QV_VarZelmarCkptParmsSoftLimitExceeded, "soft_limit_exceeded"),
        attr<&ZelmarCkptParms::ckptTimeLimit2>(QV_VarZelmarCkptParmsCkptTimeLimit, "ckpt_time_limit2"),
        attr<&ZelmarCkptParms::credentialElement, &ZelmarCkptParms::credentialFromPeer>(ZelmarCkptParmsCredential,
                                                                                        "credential"));
    return t;
}
