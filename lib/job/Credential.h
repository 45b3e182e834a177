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

    // Taking on the user's identity, for a helper that runs as root and must
    // work as the user. The steps run in this order: setUserEuid,
    // setCredentials, setGroups, setProcessCredentials(256); which id moves
    // in which step is ours, the end is fixed: the real, effective and saved
    // uid and gid are the user's, the supplementary groups are the user's
    // (initgroups), and setuid(0) fails (checked). Each step gives 0, or -1
    // with errorMsg set, and changes nothing more after a failure.
    static constexpr int FromLocalDatabases = 0x2000;
    // Fills the credential from this host's password and group databases
    // (flags FromLocalDatabases): 0, or 1 for an unknown user.
    int getCredentials(const string& name);
    // The home directory from the user's password entry again: 0, or -1.
    int resetHomeDir();
    // Checks the credential against the local entry of its user name: the
    // uid and gid must be the entry's, and the uid must not be 0. Nothing
    // changes identity before this has passed.
    int setUserEuid();
    // The real, effective and saved gid become the user's.
    int setCredentials();
    // The supplementary groups become the user's.
    int setGroups();
    // With 256 set: the real, effective and saved uid become the user's, the
    // whole identity is checked, and the working directory becomes the
    // user's home directory ("/" when it cannot be entered, noted in
    // mailMsg).
    static constexpr int SetAllIds = 256;
    int setProcessCredentials(int flags);
    const string& errorMsg() const { return _error_msg; }
    const string& mailMsg() const { return _mail_msg; }
    const string& homeDir() const { return _home_dir; }
    int flags() const { return _flags; }
    // Test hook: a nonzero result for the step named ("setUserEuid",
    // "setCredentials", "setGroups", "setProcessCredentials") is the errno
    // with which that step fails before it changes anything.
    static int (*identityFault)(const char* step);

private:
    unsigned int _uid = 0;
    unsigned int _gid = 0;
    string _user_name;
    string _group_name;
    std::string _exported;
    // Kept here, never routed.
    string _home_dir;
    int _flags = 0;
    string _error_msg;
    string _mail_msg;
};
