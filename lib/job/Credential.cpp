#include "job/Credential.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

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
