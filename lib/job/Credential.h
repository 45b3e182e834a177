#pragma once
// Who a job runs as: the user and group, by id and by name.
#include <sys/types.h>

#include <string>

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

    // Exported credentials travel as one record after a job: an XDR int
    // (0: none, 1: they follow), then for 1 the opaque bytes as one XDR
    // string of at most MaxExported bytes. They are kept in memory only and
    // never routed with the credential.
    static constexpr unsigned MaxExported = 64 * 1024;
    // Sends the record: 1 when it went out, -1 when it did not.
    int sendExportedCreds(QvStream& s);
    // Reads the record: 0 nothing came, >0 received, <0 the record was
    // missing, malformed or too large.
    int receiveExportedCreds(QvStream& s);
    const std::string& exportedCreds() const { return _exported; }
    void exportedCreds(const std::string& bytes) { _exported = bytes; }

private:
    unsigned int _uid = 0;
    unsigned int _gid = 0;
    string _user_name;
    string _group_name;
    std::string _exported;
};
