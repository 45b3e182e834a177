/*
 * Parses the removal options, refuses what it can tell locally and sends the rest to the resource
 * manager as one request. The frame deals with the help and version options before the library is
 * opened; run() then sets the invoking user and the administrator flag, which the permission
 * checks during parsing rely on. secondPass gathers the options into one record, from which
 * remove() works out the owner and the filters. While parsing, a result of 0 or more is a final
 * exit status and -1 means go on.
 */
#include "commands/qvrrmetag/Qvrrmetag.h"

#include <cstring>
#include <string>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/CmdLibrary.h"
#include "api/common/QvrEnergyTag.h"
#include "api/common/QvrQuery.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/cmdutil/cmdutil.h"
#include "commands/qvrqetag/Qvrqetag.h"
#include "commands/qvrqetag/QvrqetagMessages.h"
#include "config/QvConfigReader.h"
#include "util/Printer.h"
#include "util/QvError.h"
#include "util/QvPrinter.h"
#include "util/dprintf.h"

namespace M = EtagMsg;

namespace {

// Every message names the program so, whatever name it was started under.
constexpr const char* Name = "qvrrmetag";

string UserName;
int UserIsAdministrator = 0;

void usage() { dprintfx(CmdMsg::PlainFlags, M::RemoveUsage, Name); }

void help() {
    usage();
    dprintfx(CmdMsg::PlainFlags, "\n");
    dprintfx(CmdMsg::PlainFlags, M::RemoveHelp);
    dprintfx(CmdMsg::PlainFlags, "\n\n");
}

template <class... A>
void say(const CmdMsg::Catalogued& m, A... args) {
    dprintfx(CmdMsg::Flags, m.set, m.number, m.text, args...);
}

// 0 when whoami may remove dest's tags, else 1 with the message.
int ChkUserPermission(const char* whoami, const char* dest) {
    // Tested before the administrator flag, so that an administrator gets this message for root
    // too.
    if (std::strcmp(dest, "root") == 0) {
        dprintfx(CmdMsg::PlainFlags, M::NotRoot, Name);
        return 1;
    }
    if (UserIsAdministrator || std::strcmp(whoami, dest) == 0) return 0;
    dprintfx(CmdMsg::PlainFlags, M::NotOwner, Name, dest, dest);
    return 1;
}

// The letters record which options were accepted. user comes from -u and tag_user from the part of
// the -e word before its "."; remove() has to reconcile the two. deadline counts only when t is
// set.
struct Options {
    bool a = false, e = false, j = false, t = false, u = false;
    std::string user, tag_user, tag, job;
    time_t deadline = 0;
};

// The first word of the option's list; false (after the usage or the
// option's own message) when there is none.
bool firstWord(char** words, const char* none, std::string& out) {
    // A null list means the option came without an argument; an argument that yields no words gets
    // the message in none instead.
    if (words == nullptr) {
        usage();
        return false;
    }
    // GetStrings2 is given the address of this copy, so the caller's words pointer stays valid for
    // freelist.
    char** at = words;
    int count = 0;
    char** list = GetStrings2(&at, &count);
    if (list == nullptr || count < 1) {
        FreeStrings(list);
        dprintfx(CmdMsg::PlainFlags, none, Name);
        return false;
    }
    out = list[0];
    FreeStrings(list);
    return true;
}

int takeDate(const std::string& word, Options& o) {
    // Month, day, four-digit year, hour and minute: 13/01/99 becomes 130119990000.
    char buffer[QVR_DATE_BUFFER] = "000000000000";
    if (get_start_date(word.c_str(), word.c_str(), "date", buffer, Name) != 0) {
        usage();
        return 1;
    }
    // A date can have the right form and still not exist; it shows up here as a negative time.
    const time_t t = time_cvt(buffer, "date", Name);
    if (t < 0) {
        say(M::BadDate, Name, "date", buffer);
        usage();
        return 1;
    }
    o.deadline = t;
    return -1;
}

int secondPass(int argc, char** argv, Options& o) {
    QvGetOpt opts(argc, argv, "a^u:j:t:e:");
    char c = 0;
    while (opts.next(&c) != -1) {
        char** words = opts.list();
        // Error cases set rc and leave the switch rather than return, so that freelist below runs
        // for them too.
        int rc = -1;
        std::string word;
        switch (c) {
        case 'a': o.a = true; break;
        case 'e':
            if (!firstWord(words, M::NoTagName, word)) {
                rc = 1;
            } else if (!Etag::SplitTagWord(word, o.tag_user, o.tag)) {
                dprintfx(CmdMsg::PlainFlags, M::BadTagName, Name);
                rc = 1;
            } else if (!o.tag_user.empty() && ChkUserPermission(UserName.data(), o.tag_user.c_str()) != 0) {
                rc = 1;
            } else {
                o.e = true;
            }
            break;
        case 'j':
            if (!firstWord(words, M::NoId, word)) rc = 1;
            else {
                o.job = word;
                o.j = true;
            }
            break;
        case 't':
            if (!firstWord(words, M::NoTime, word)) rc = 1;
            else if ((rc = takeDate(word, o)) < 0) o.t = true;
            break;
        case 'u':
            if (!firstWord(words, M::NoUser, word)) rc = 1;
            else if (ChkUserPermission(UserName.data(), word.c_str()) != 0) rc = 1;
            else {
                o.user = word;
                o.u = true;
            }
            break;
        default:
            usage();
            rc = 1;
            break;
        }
        opts.freelist(&words);
        if (rc >= 0) return rc;
    }
    // Either -a or at least one filter is required, never both. A bare command must not be taken
    // as a wish to remove everything.
    const bool selects = o.e || o.j || o.t || o.u;
    if ((!o.a && !selects) || (o.a && selects)) {
        usage();
        return 1;
    }
    return -1;
}

int remove(Options& o) {
    std::string owner;
    // With -a the owner is the invoking user, even for an administrator.
    if (o.a) {
        owner = UserName.data();
    } else if (o.u) {
        // Waits until all options are read, as -u and -e may come in either order. An
        // administrator's "-u bin -e daemon.t1" ends here.
        if (!o.tag_user.empty() && o.tag_user != o.user) {
            dprintfx(CmdMsg::PlainFlags, M::UserMismatch, Name, o.user.c_str(), o.tag_user.c_str());
            return 1;
        }
        owner = o.user;
    } else {
        owner = !o.tag_user.empty() ? o.tag_user : std::string(UserName.data());
    }
    // Needed again because root running -a, or -e with a plain tag name, has not passed through
    // ChkUserPermission.
    if (owner == "root") {
        dprintfx(CmdMsg::PlainFlags, M::NotRoot, Name);
        return 1;
    }
    Printer::setDefPrinter(stdout_printer);
    int count = 0;
    QvError* err = nullptr;
    // A null name or job and a time of 0 stand for filters that were not given.
    const int rc = qvr_remove_energy_tags(resmgr_handle, owner.c_str(), o.e ? o.tag.c_str() : nullptr,
                                          o.j ? o.job.c_str() : nullptr, o.t ? o.deadline : 0, &count, &err);
    int code = 0;
    if (rc == QVR_API_COMM_ERROR) {
        // Names the host from the API process when it has one, else the last known active one,
        // else nothing.
        const char* host = api_process && api_process->resmgr_name.length() > 0 ? api_process->resmgr_name.data()
                                                                                : (activeResd ? activeResd : "");
        say(CmdMsg::ReceiveError, Name, "Quarv_resource_mgr", host);
        code = 1;
    } else if (rc != 0) {
        if (err) err->explain(D_ALWAYS);
        code = 1;
    } else if (count > 0) {
        dprintfx(CmdMsg::PlainFlags, M::Removed, Name, UserName.data(), count);
    } else if (count == 0) {
        dprintfx(CmdMsg::PlainFlags, M::NothingRemoved, Name);
    }
    delete err;
    return code;
}

int run(int argc, char** argv) {
    getUserID(UserName);
    UserIsAdministrator = 0;
    // Exact comparison with the names in the command's own configuration.
    for (const string& a : QvConfigReader::getList("QUARV_ADMIN"))
        if (a == UserName) UserIsAdministrator = 1;
    Options o;
    if (int rc = secondPass(argc, argv, o); rc >= 0) return rc;
    return remove(o);
}

}  // namespace

int qvrrmetag_main(int argc, char** argv) {
    // A result from start() is returned as it is; every later exit goes through CmdFrame::end.
    if (int rc = CmdFrame::start(argc, argv, Name, true); rc >= 0) return rc;
    // Comes before initLibrary so that help and version work without the library.
    if (int rc = CmdFrame::firstPass(argc, argv, "?Hv", usage, help, nullptr); rc >= 0) return CmdFrame::end(rc);
    if (int rc = CmdFrame::initLibrary(true); rc >= 0) return CmdFrame::end(rc);
    return CmdFrame::end(run(argc, argv));
}
