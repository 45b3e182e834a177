/*
 * Checks that an ordering user has an account here and what that user may do to a step.
 */
#include "schedd/ScheddOrderInboundTransaction.h"

#include <pwd.h>

#include <algorithm>
#include <vector>

#include "job/Credential.h"
#include "job/Job.h"
#include "schedd/RkDaemon.h"

ScheddOrderInboundTransaction::~ScheddOrderInboundTransaction() = default;

int ScheddOrderInboundTransaction::initialize_for_usercommand(CmdParms*) {
    if (CmdUser.length() == 0) return 0;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwnam_r also returns 0 for an unknown name, leaving found null, so both are tested. A
    // lookup error counts as no account.
    return getpwnam_r(CmdUser.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr ? 1 : 0;
}

int ScheddOrderInboundTransaction::check_permission(const string& user, Step* step) {
    if (daemon_ != nullptr) {
        // Administrators are tried first, so an owner who is also one gets 2, not 1.
        const auto& admins = daemon_->administrators();
        if (std::find(admins.begin(), admins.end(), std::string(user.c_str())) != admins.end()) return 2;
    }
    Job* j = step->job();
    if (j != nullptr && j->credential() != nullptr && j->credential()->userName() == user) return 1;
    return 0;
}
