/*
 * Holds a user's ids and names, moves exported credentials over a stream, and turns a root process
 * into that user. The identity steps depend on each other: setUserEuid checks the ids and finds
 * the home directory, the group steps need root's privilege, and setProcessCredentials gives that
 * privilege up last. The steps leave their reason in _error_msg when they fail.
 */
#include "job/Credential.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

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
    // The flag is sent even when there is nothing to export, because the receiver waits for a
    // record either way.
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
    // Values other than 0 and 1 make the record malformed.
    if (follows != 1) return -1;
    const unsigned bound = s.maxDecodeLength();
    // The stream's own limit is put back before the result is looked at, so a failed read does not
    // leave the changed limit behind.
    s.setMaxDecodeLength(MaxExported);
    std::string bytes;
    const int ok = s.route(bytes);
    s.setMaxDecodeLength(bound);
    if (!ok) return -1;
    _exported = bytes;
    return 1;
}

int (*Credential::identityFault)(const char*) = [](const char*) { return 0; };

namespace {

// The password entry of name, in buf; null when there is none.
struct passwd* lookUp(const char* name, struct passwd& pw, std::vector<char>& buf) {
    struct passwd* found = nullptr;
    buf.assign(16384, '\0');
    // Doubles the buffer while the entry does not fit, from 16384 bytes up to 1048576, six
    // doublings at most. The strings in pw point into buf, so the caller must keep buf as long as
    // it uses pw.
    while (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return found;
}

string errnoText(const char* what, int e) {
    char text[512];
    std::snprintf(text, sizeof text, "%s failed, errno = %d [%s].", what, e, std::strerror(e));
    return string(text);
}

}  // namespace

int Credential::getCredentials(const string& name) {
    struct passwd pw{};
    std::vector<char> buf;
    // An unknown user returns before a member is touched.
    if (lookUp(name.data(), pw, buf) == nullptr) return 1;
    _user_name = name;
    _uid = pw.pw_uid;
    _gid = pw.pw_gid;
    _home_dir = pw.pw_dir != nullptr ? pw.pw_dir : "";
    struct group gr{};
    struct group* g = nullptr;
    std::vector<char> gbuf(16384);
    while (getgrgid_r(pw.pw_gid, &gr, gbuf.data(), gbuf.size(), &g) == ERANGE && gbuf.size() < (1u << 20))
        gbuf.resize(gbuf.size() * 2);
    // A gid without a group entry is no failure: the name stays empty and the result is still 0.
    _group_name = g != nullptr ? g->gr_name : "";
    _flags |= FromLocalDatabases;
    return 0;
}

int Credential::resetHomeDir() {
    struct passwd pw{};
    std::vector<char> buf;
    if (lookUp(_user_name.data(), pw, buf) == nullptr) {
        _error_msg = "The user " + _user_name + " is not known on this host.";
        return -1;
    }
    _home_dir = pw.pw_dir != nullptr ? pw.pw_dir : "";
    return 0;
}

int Credential::setUserEuid() {
    if (const int e = identityFault("setUserEuid")) {
        _error_msg = errnoText("setUserEuid", e);
        return -1;
    }
    struct passwd pw{};
    std::vector<char> buf;
    if (_user_name.length() == 0 || lookUp(_user_name.data(), pw, buf) == nullptr) {
        _error_msg = "The user " + _user_name + " is not known on this host.";
        return -1;
    }
    // Ids sent with a job may belong to another host's numbering. A credential with uid 1001 fails
    // here if the local entry of the same name says 1002.
    if (pw.pw_uid != _uid || pw.pw_gid != _gid) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "The credential gives uid %u and gid %u, but user %s has uid %u and gid %u on this host.", _uid,
                      _gid, _user_name.data(), static_cast<unsigned>(pw.pw_uid), static_cast<unsigned>(pw.pw_gid));
        _error_msg = text;
        return -1;
    }
    // The ids matched above, so this also refuses a local entry that has uid 0 under another name.
    if (_uid == 0) {
        _error_msg = "The work is not done as root.";
        return -1;
    }
    _home_dir = pw.pw_dir != nullptr ? pw.pw_dir : "";
    return 0;
}

int Credential::setCredentials() {
    if (const int e = identityFault("setCredentials")) {
        _error_msg = errnoText("setCredentials", e);
        return -1;
    }
    // Must come before setresuid: once the uid is the user's, the process may no longer change to
    // an arbitrary gid.
    if (setresgid(_gid, _gid, _gid) != 0) {
        _error_msg = errnoText("setresgid", errno);
        return -1;
    }
    return 0;
}

int Credential::setGroups() {
    if (const int e = identityFault("setGroups")) {
        _error_msg = errnoText("setGroups", e);
        return -1;
    }
    // Reads the group database and sets the list, which needs root's privilege as well, so it also
    // precedes the uid change.
    if (initgroups(_user_name.data(), _gid) != 0) {
        _error_msg = errnoText("initgroups", errno);
        return -1;
    }
    return 0;
}

int Credential::setProcessCredentials(int flags) {
    if (const int e = identityFault("setProcessCredentials")) {
        _error_msg = errnoText("setProcessCredentials", e);
        return -1;
    }
    // Without the 256 bit the call succeeds and leaves the ids and the working directory alone.
    if ((flags & SetAllIds) == 0) return 0;
    if (setresuid(_uid, _uid, _uid) != 0) {
        _error_msg = errnoText("setresuid", errno);
        return -1;
    }
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    // Reads all six ids back, which also catches a setCredentials that was left out.
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || ru != _uid || eu != _uid || su != _uid ||
        rg != _gid || eg != _gid || sg != _gid) {
        _error_msg = "The user and group ids are not all the user's after the change.";
        return -1;
    }
    // The groups must be exactly the user's own.
    int want_n = 64;
    // When the array is too small, getgrouplist stores the needed number in want_n: with 100
    // groups the first call fails, want grows to 100 and the second call fits.
    std::vector<gid_t> want(want_n);
    while (getgrouplist(_user_name.data(), _gid, want.data(), &want_n) < 0) want.resize(want_n);
    want.resize(want_n);
    std::vector<gid_t> have(getgroups(0, nullptr) > 0 ? getgroups(0, nullptr) : 0);
    if (!have.empty() && getgroups(static_cast<int>(have.size()), have.data()) < 0) have.clear();
    // The two sources may order or repeat groups differently; sorted and without duplicates, the
    // vectors compare as sets.
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    have.erase(std::unique(have.begin(), have.end()), have.end());
    if (want != have) {
        _error_msg = "The supplementary groups are not the user's after the change.";
        return -1;
    }
    // Success is the error here: it would mean that a root id was still within reach.
    if (setuid(0) == 0) {
        _error_msg = "The process could still become root after the change.";
        return -1;
    }
    // Done after the uid change, so the user's own permissions decide whether the directory can be
    // entered.
    if (_home_dir.length() == 0 || chdir(_home_dir.data()) != 0) {
        const int e = errno;
        // This alone does not fail the step; the text is kept for mailMsg() and the work goes on
        // in "/".
        _mail_msg = "The home directory " + _home_dir + " of user " + _user_name +
                    " cannot be entered (" + string(std::strerror(e)) + "); the work starts in /.";
        if (chdir("/") != 0) {
            _error_msg = errnoText("chdir", errno);
            return -1;
        }
    }
    return 0;
}
