/*
 * Lists energy tags from the resource manager, filtered by user, by job or step, and by tag name.
 * The entry point runs the common command frame, then run() reads the options into one Options
 * object, settles which user applies and passes it to query(), which sends the filters and prints
 * the result. Helpers that can end the command return -1 to go on and otherwise the exit code, so
 * callers stop on any value of 0 or more. Options owns the string lists, and the query filters
 * only point into them, so it has to outlive the query.
 */
#include "commands/qvrqetag/Qvrqetag.h"

#include <cstdlib>
#include <cstring>

#include "api/common/ApiProcess.h"
#include "api/common/CmdLibrary.h"
#include "api/common/QvrQuery.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/cmdutil/cmdutil.h"
#include "commands/qvrqetag/QvrqetagMessages.h"
#include "energy/QvEnergyTag.h"
#include "sdo/Context.h"
#include "util/Printer.h"
#include "util/QvError.h"
#include "util/QvPrinter.h"
#include "util/dprintf.h"

namespace M = EtagMsg;

// The split is at the first dot: "alice.night.run" gives user "alice" and name "night.run". A word
// without a dot is all name and leaves the user empty. Words such as ".x" or "alice." return
// false, but both outputs have been overwritten by then.
bool Etag::SplitTagWord(const std::string& word, std::string& user, std::string& name) {
    const size_t dot = word.find('.');
    if (dot == std::string::npos) {
        user.clear();
        name = word;
        return true;
    }
    user = word.substr(0, dot);
    name = word.substr(dot + 1);
    return !user.empty() && !name.empty();
}

namespace {

// Holds the invoking user's name. run() fills it before the options are read, and defaultUsers()
// falls back on it.
string UserName;

void usage() { dprintfx(CmdMsg::PlainFlags, M::QueryUsage, MyName); }

void help() {
    usage();
    dprintfx(CmdMsg::PlainFlags, "\n");
    dprintfx(CmdMsg::PlainFlags, M::QueryHelp);
    dprintfx(CmdMsg::PlainFlags, "\n\n");
}

// The arguments go straight into a printf-style format, so they must match the message text in
// number and type. Strings have to be passed as C strings.
template <class... A>
void say(const CmdMsg::Catalogued& m, A... args) {
    dprintfx(CmdMsg::Flags, m.set, m.number, m.text, args...);
}

// 1 (with the message) for root, which owns no tags.
int ChkUserPermission(const char* dest) {
    if (std::strcmp(dest, "root") == 0) {
        dprintfx(CmdMsg::PlainFlags, M::NotRoot, MyName);
        return 1;
    }
    return 0;
}

// The destructor frees all three lists on every way out of run(). Pass this object by reference,
// since a copy would free the same lists a second time.
struct Options {
    char** users = nullptr;
    char** tags = nullptr;
    char** ids = nullptr;
    bool steps = false;
    std::string tag_user;
    ~Options() {
        FreeStrings(users);
        FreeStrings(tags);
        FreeStrings(ids);
    }
};

// The "-j" words into o.ids: the step list when it holds a step, else the
// job list. -1 to go on, else the exit code.
int takeJobs(char** words, Options& o) {
    PROC_ID* procs = nullptr;
    int count = 0;
    // The parser receives the address of this copy, so the words pointer keeps the start of the
    // list, which secondPass() still has to free.
    char** at = words;
    char **steps = nullptr, **jobs = nullptr;
    int nsteps = 0, njobs = 0;
    // The chain stops at the first failure, so the lists are built only from a non-empty set of
    // parsed ids. Whatever was allocated up to then is released below.
    const bool ok = words != nullptr && words[0] != nullptr && GetProcs2(&at, &procs, &count) != 0 && count > 0 &&
                    CreateSteplistJoblist2(&steps, &jobs, procs, &nsteps, &njobs) != 0 && nsteps + njobs > 0;
    FreeProcs(procs);
    if (!ok) {
        FreeStrings(steps);
        FreeStrings(jobs);
        say(M::BadJobList, MyName);
        return 1;
    }
    // A repeated option replaces the earlier list, so only the last "-j" counts.
    FreeStrings(o.ids);
    o.steps = nsteps > 0;
    if (o.steps) {
        o.ids = steps;
        FreeStrings(jobs);
    } else {
        o.ids = jobs;
        FreeStrings(steps);
    }
    return -1;
}

int takeUsers(char** words, Options& o) {
    if (words == nullptr) {
        usage();
        return 1;
    }
    char** at = words;
    int count = 0;
    char** users = GetStrings2(&at, &count);
    if (users == nullptr || count < 1) {
        FreeStrings(users);
        dprintfx(CmdMsg::PlainFlags, M::NoUser, MyName);
        return 1;
    }
    // The new list is stored before the root check, so when the check refuses it the Options
    // destructor still frees it.
    FreeStrings(o.users);
    o.users = users;
    return ChkUserPermission(users[0]) != 0 ? 1 : -1;
}

int takeTags(char** words, Options& o) {
    if (words == nullptr) {
        usage();
        return 1;
    }
    char** at = words;
    int count = 0;
    char** tags = GetStrings2(&at, &count);
    if (tags == nullptr || count < 1) {
        FreeStrings(tags);
        dprintfx(CmdMsg::PlainFlags, M::NoTagName, MyName);
        return 1;
    }
    FreeStrings(o.tags);
    o.tags = tags;
    std::string user, name;
    if (!Etag::SplitTagWord(tags[0], user, name)) {
        dprintfx(CmdMsg::PlainFlags, M::BadTagName, MyName);
        return 1;
    }
    // Each "-e" overwrites this, so a later tag without a user clears the user set by an earlier
    // one.
    o.tag_user = user;
    if (!user.empty()) {
        if (ChkUserPermission(user.c_str()) != 0) return 1;
        // The query filters by bare tag name, so "alice.night" in the list is replaced by "night"
        // while "alice" is kept in tag_user. The copy is made before the old word is freed, so a
        // failed allocation leaves the list intact.
        char* copy = strdup(name.c_str());
        if (copy == nullptr) {
            say(CmdMsg::NoMemory, MyName);
            return 1;
        }
        std::free(tags[0]);
        tags[0] = copy;
    }
    return -1;
}

int secondPass(int argc, char** argv, Options& o) {
    QvGetOpt opts(argc, argv, "u:j:e:");
    char c = 0;
    while (opts.next(&c) != -1) {
        char** words = opts.list();
        int rc = -1;
        switch (c) {
        case 'j': rc = takeJobs(words, o); break;
        case 'u': rc = takeUsers(words, o); break;
        case 'e': rc = takeTags(words, o); break;
        default:
            usage();
            rc = 1;
            break;
        }
        // The words are released before the result is looked at, so an option that ends the
        // command does not leak them.
        opts.freelist(&words);
        if (rc >= 0) return rc;
    }
    return -1;
}

// The user list when "-u" gave none: the tag's user, else the invoking user.
int defaultUsers(Options& o) {
    const char* who = !o.tag_user.empty() ? o.tag_user.c_str() : UserName.data();
    // Two zeroed slots hold the name and the null that ends the list.
    auto** list = static_cast<char**>(std::calloc(2, sizeof(char*)));
    if (list != nullptr) list[0] = strdup(who);
    if (list == nullptr || list[0] == nullptr) {
        std::free(list);
        say(CmdMsg::NoMemory, MyName);
        return 1;
    }
    o.users = list;
    return -1;
}

int query(Options& o) {
    qvr_query_filter filters[3];
    int n = 0;
    // Root as the invoking user gets no user filter, so the query is not narrowed to one owner. An
    // explicit "-u root" never gets here, because takeUsers() refuses it.
    if (std::strcmp(o.users[0], "root") != 0) filters[n++] = {QVR_QUERY_USER, o.users};
    if (o.ids != nullptr) filters[n++] = {o.steps ? QVR_QUERY_STEPID : QVR_QUERY_JOBID, o.ids};
    if (o.tags != nullptr) filters[n++] = {QVR_QUERY_ETAGNAME, o.tags};

    Printer::setDefPrinter(stdout_printer);
    void* q = nullptr;
    QvError* err = nullptr;
    if (qvr_query_set(resmgr_handle, &q, QVR_ENERGYTAG_QUERY, n, filters, &err) != 0) {
        if (err) err->explain(D_ALWAYS);
        delete err;
        return 1;
    }
    void** tags = nullptr;
    const int rc = qvr_query_get_data(resmgr_handle, q, QVR_QUERY_RESOURCE_MANAGER, nullptr, &tags, &err);
    int code = 0;
    if (rc == QVR_API_COMM_ERROR) {
        const char* host = api_process && api_process->resmgr_name.length() > 0 ? api_process->resmgr_name.data()
                                                                                : (activeResd ? activeResd : "");
        say(CmdMsg::ReceiveError, MyName, "Quarv_resource_mgr", host);
        code = 1;
    } else if (rc != 0) {
        if (err) err->explain(D_ALWAYS);
        code = 1;
    } else if (tags == nullptr) {
        // No tags is a normal result: the message is printed and the exit code stays 0.
        dprintfx(CmdMsg::PlainFlags, M::NoTags, MyName);
    } else {
        for (void** t = tags; *t != nullptr; ++t) {
            // The array holds untyped pointers, so each must first be cast to Context before
            // dynamic_cast can check its real type. Objects of another type are skipped.
            auto* tag = dynamic_cast<QvEnergyTag*>(static_cast<Context*>(*t));
            if (tag == nullptr) continue;
            const std::string text = tag->format_etag(0);
            if (!text.empty())
                dprintfx(CmdMsg::PlainFlags, M::TagLine, text.c_str());
            else
                dprintfx(CmdMsg::PlainFlags, M::NoDefault, MyName, tag->tagName.c_str(), tag->userId);
        }
    }
    delete err;
    // The pointer is used again by the call below. Without this reset, a call that leaves it
    // unchanged would make the last delete free the same error twice.
    err = nullptr;
    // The query data is freed only after the loop has finished reading the tags.
    qvr_query_free_data(resmgr_handle, &q, &err);
    delete err;
    return code;
}

int run(int argc, char** argv) {
    getUserID(UserName);
    Options o;
    if (int rc = secondPass(argc, argv, o); rc >= 0) return rc;
    if (o.users == nullptr) {
        if (int rc = defaultUsers(o); rc >= 0) return rc;
    } else if (!o.tag_user.empty() && o.tag_user != o.users[0]) {
        // "-u alice -e bob.night" ends here, while "-u alice -e alice.night" goes on. A tag
        // without a user is not compared.
        dprintfx(CmdMsg::PlainFlags, M::UserMismatch, MyName, o.users[0], o.tag_user.c_str());
        return 1;
    }
    return query(o);
}

}  // namespace

// Once start() has let the command go on, every exit passes through CmdFrame::end(). The first
// pass runs before the library is initialised, so a command that ends there never needs it.
int qvrqetag_main(int argc, char** argv) {
    if (int rc = CmdFrame::start(argc, argv, "qvrqetag", true); rc >= 0) return rc;
    if (int rc = CmdFrame::firstPass(argc, argv, "?Hv", usage, help, nullptr); rc >= 0) return CmdFrame::end(rc);
    if (int rc = CmdFrame::initLibrary(true); rc >= 0) return CmdFrame::end(rc);
    return CmdFrame::end(run(argc, argv));
}
