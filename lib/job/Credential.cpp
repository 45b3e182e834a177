#include "job/Credential.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<Credential>(QV_CredentialType);
    return true;
}();
}  // namespace

Credential::~Credential() = default;

const AttributeTable& Credential::table() {
    static const AttributeTable t = AttributeTable::of<Credential, Context>(
        attr<&Credential::_uid>(QV_VarCredUid, "uid"), attr<&Credential::_gid>(QV_VarCredGid, "gid"),
        attr<&Credential::_user_name>(QV_VarCredUserName, "user_name"),
        attr<&Credential::_group_name>(QV_VarCredGroupName, "group_name"));
    return t;
}

int Credential::sendExportedCreds(QvStream& s) {
    s.encode();
    int follows = _exported.empty() ? 0 : 1;
    if (!s.route(follows)) return -1;
    if (follows && !s.route(_exported)) return -1;
    return s.endofrecord(1) ? 1 : -1;
}

int Credential::receiveExportedCreds(QvStream& s) {
    s.decode();
    s.skiprecord();
    int follows = 0;
    if (!s.route(follows)) return -1;
    if (follows == 0) return 0;
    if (follows != 1) return -1;
    const unsigned bound = s.maxDecodeLength();
    s.setMaxDecodeLength(MaxExported);
    std::string bytes;
    const int ok = s.route(bytes);
    s.setMaxDecodeLength(bound);
    if (!ok) return -1;
    _exported = bytes;
    return 1;
}
