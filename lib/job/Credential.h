#pragma once
// Who a job runs as: the user and group, by id and by name.
#include <sys/types.h>

#include "sdo/Context.h"
#include "util/String.h"

class Credential : public Context {
public:
    Credential() = default;
    ~Credential() override;

    QV_Type sub_type() const override { return QV_CredentialType; }
    const char* type_name() const override { return "Credential"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    uid_t uid() const { return _uid; }
    gid_t gid() const { return _gid; }
    const string& userName() const { return _user_name; }
    const string& groupName() const { return _group_name; }
    void uid(uid_t u) { _uid = u; }
    void gid(gid_t g) { _gid = g; }
    void userName(const string& n) { _user_name = n; }
    void groupName(const string& n) { _group_name = n; }

private:
    unsigned int _uid = 0;
    unsigned int _gid = 0;
    string _user_name;
    string _group_name;
};
