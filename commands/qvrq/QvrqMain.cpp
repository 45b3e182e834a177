// qvrq's main flow: the frame's start, both option passes with their
// checks, the values set for the framework, the choice of query and the
// dispatch to the listings, the job summary or the WLM statistics.
#include "commands/qvrq/QvrqMain.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/QvrQuery.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrq/QvrqListing.h"
#include "commands/qvrq/QvrqMessages.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "job/Job.h"
#include "job/JobSummary.h"
#include "job/QvClusterAttribute.h"
#include "sdo/TypeRegistry.h"
#include "util/Printer.h"
#include "util/QvError.h"
#include "util/QvPrinter.h"
#include "util/dprintf.h"

namespace M = QvrqMsg::Main;

char** Host_List = nullptr;
int Host_List_len = 0;
string OfficialHostname;
Machine* MyMachine = nullptr;
std::vector<string> admin_list;
std::vector<string> config_machine_list;
string UserName;
const char* User_Name = nullptr;
int UserIsAdministrator = 0;

namespace {

int g_rc = 0;

void say(const CmdMsg::Catalogued& m) { QvqSay(m); }

void usagePiece(const CmdMsg::Catalogued& item) {
    say(QvrqMsg::Main::UsageOpen);
    say(item);
    say(QvrqMsg::Main::UsageClose);
}

void plain(const char* text) { dprintfx(CmdMsg::PlainFlags, text); }

// The run's state between the passes and the query.
struct Run {
    int major = 0;
    int minor = 0;
    bool summary = false;
    bool f = false, l = false, m = false, r = false, w = false;
    bool jobs_given = false, users_given = false, hosts_given = false;
    char** steplist = nullptr;
    char** joblist = nullptr;
    int steplist_len = 0;
    int joblist_len = 0;
    char** hosts = nullptr;
    int hosts_len = 0;
    char** users = nullptr;
    int users_len = 0;
    int format_list[FormatListMax] = {};
    int format_list_size = 0;

    ~Run() {
        FreeStrings(steplist);
        FreeStrings(joblist);
        FreeStrings(hosts);
        FreeStrings(users);
    }
};

// Option errors: the message, the usage text when asked, and exit code 1.
int refuse(const char* a, const char* b) {
    QvqSay(M::Incompatible, MyName, a, b);
    usage(0);
    return 1;
}
int refuse(const CmdMsg::Catalogued& m, bool with_usage) {
    QvqSay(m, MyName);
    if (with_usage) usage(0);
    return 1;
}

// The first pass's -S.
int takeSummaryKind(QvGetOpt& opts, Run& run) {
    const string kind = opts.value();
    const struct {
        const char* word;
        int minor;
    } kinds[] = {{"user", QRY_USER}, {"class", QRY_CLASSES}, {"group", QRY_GROUP}, {"total", QRY_TOTAL}};
    for (const auto& k : kinds) {
        if (kind.length() > 0 && strcasecmp(kind.data(), k.word) == 0) {
            run.major = QRY_SUMMARY;
            run.minor = k.minor;
            run.summary = true;
            return -1;
        }
    }
    QvqSay(M::NoSummaryKind, MyName);
    return 1;
}

// The -j words or bare words.
int takeJobs(char** words, Run& run) {
    if (run.summary) return refuse("-j", "-S");
    if (run.jobs_given) return refuse(M::JobListTwice, true);
    if (run.users_given) return refuse(M::JobListWithUsers, false);
    run.jobs_given = true;
    PROC_ID* procs = nullptr;
    int count = 0;
    char** at = words;
    if (words == nullptr || GetProcs2(&at, &procs, &count) == 0 || count == 0) {
        FreeProcs(procs);
        return refuse(M::BadJobList, false);
    }
    const int ok = CreateSteplistJoblist2(&run.steplist, &run.joblist, procs, &run.steplist_len, &run.joblist_len);
    FreeProcs(procs);
    if (ok == 0 || (run.steplist_len == 0 && run.joblist_len == 0)) return refuse(M::BadJobList, false);
    return -1;
}

// The format list of -f or -r.
int takeFormat(char** words, Run& run) {
    char** at = words;
    if (words == nullptr || GetUserFormatList(&at, run.format_list, &run.format_list_size) != 0 ||
        run.format_list_size == 0)
        return refuse(QvrqMsg::BadFormat, false);
    return -1;
}

int secondPass(int argc, char** argv, Run& run) {
    if (!run.summary) run.major = run.minor = 0;
    QvGetOpt opts(argc, argv, "DX^j^h^u^c^xdsblmr!%f!%wR^WS^");
    char c = 0;
    while (opts.next(&c) != -1) {
        char** words = opts.list();
        int rc = -1;
        switch (c) {
        case 'j':
        case '@':
            rc = takeJobs(words, run);
            break;
        case 'D':
            Cmd_Debug = 1;
            break;
        case 'S':
            break;
        case 'W':
            if (run.summary) rc = refuse("-W", "-S");
            else W_option = 1;
            break;
        case 'f':
            if (run.l) rc = refuse("-f", "-l");
            else if (run.r) rc = refuse("-f", "-r");
            else if (run.w) rc = refuse("-f", "-w");
            else if (run.m) rc = refuse("-f", "-m");
            else if (run.summary) rc = refuse("-f", "-S");
            else {
                run.f = true;
                run.major |= QRY_FF;
                rc = takeFormat(words, run);
            }
            break;
        case 'h':
            if (run.summary) {
                rc = refuse("-h", "-S");
            } else if (words == nullptr && opts.nextWord() == nullptr) {
                rc = refuse(M::NoHostList, true);
            } else {
                // Followed at once by another option: an empty list.
                char* none[] = {nullptr};
                char** at = words != nullptr ? words : none;
                FreeStrings(run.hosts);
                run.hosts = GetHosts2(&at, &run.hosts_len);
                if (run.hosts == nullptr || run.hosts_len == 0) rc = refuse(M::BadHostList, false);
                else run.hosts_given = true;
            }
            break;
        case 'l':
            if (run.r) rc = refuse("-l", "-r");
            else if (run.f) rc = refuse("-l", "-f");
            else if (run.w) rc = refuse("-l", "-w");
            else if (run.m) rc = refuse("-l", "-m");
            else if (run.summary) rc = refuse("-l", "-S");
            else {
                run.l = true;
                run.major |= QRY_LONG;
            }
            break;
        case 'm':
            if (run.r) rc = refuse("-m", "-r");
            else if (run.f) rc = refuse("-m", "-f");
            else if (run.w) rc = refuse("-m", "-w");
            else if (run.l) rc = refuse("-m", "-l");
            else if (run.summary) rc = refuse("-m", "-S");
            else {
                run.m = true;
                run.major |= QRY_LONG;
            }
            break;
        case 'r':
            if (run.l) rc = refuse("-r", "-l");
            else if (run.f) rc = refuse("-r", "-f");
            else if (run.w) rc = refuse("-r", "-w");
            else if (run.m) rc = refuse("-r", "-m");
            else if (run.summary) rc = refuse("-r", "-S");
            else {
                run.r = true;
                run.major |= QRY_RAW;
                rc = takeFormat(words, run);
            }
            break;
        case 'u':
            if (run.summary) {
                rc = refuse("-u", "-S");
            } else if (run.w) {
                rc = refuse("-u", "-w");
            } else if (run.jobs_given) {
                rc = refuse(M::UsersAfterJobs, true);
            } else if (words == nullptr && opts.nextWord() == nullptr) {
                rc = refuse(M::NoUserList, true);
            } else {
                char* none[] = {nullptr};
                char** at = words != nullptr ? words : none;
                FreeStrings(run.users);
                run.users = GetStrings2(&at, &run.users_len);
                if (run.users == nullptr || run.users_len == 0) rc = refuse(M::BadUserList, false);
                else run.users_given = true;
            }
            break;
        case 'w':
            if (run.l) rc = refuse("-w", "-l");
            else if (run.f) rc = refuse("-w", "-f");
            else if (run.r) rc = refuse("-w", "-r");
            else if (run.m) rc = refuse("-w", "-m");
            else if (run.summary) rc = refuse("-w", "-S");
            else {
                run.w = true;
                run.minor = QRY_WLMSTAT;
            }
            break;
        default:
            usage(0);
            rc = 1;
            break;
        }
        opts.freelist(&words);
        if (rc >= 0) return rc;
    }
    return -1;
}

// Sets up one query; 0, or 1 after its explanation.
int setQuery(void** query, int type, std::vector<qvr_query_filter>& filters) {
    QvError* err = nullptr;
    const int rc = qvr_query_set(resmgr_handle, query, type, static_cast<int>(filters.size()),
                                 filters.empty() ? nullptr : filters.data(), &err);
    if (rc != 0) {
        if (err) err->explain(D_ALWAYS);
        delete err;
        return 1;
    }
    delete err;
    return 0;
}

// Asks the resource manager; 0 with *objects (null for none), or 1 after
// 2512-301 or the explanation.
int askResourceManager(void* query, void*** objects) {
    QvError* err = nullptr;
    const int rc = qvr_query_get_data(resmgr_handle, query, QVR_QUERY_RESOURCE_MANAGER, nullptr, objects, &err);
    if (rc == QVR_API_COMM_ERROR) {
        const char* host = api_process != nullptr && api_process->resmgr_name.length() > 0
                               ? api_process->resmgr_name.data()
                               : (activeResd != nullptr ? activeResd : "");
        QvqSay(CmdMsg::ReceiveError, MyName, "Quarv_resource_mgr", host);
    } else if (rc != 0 && err != nullptr) {
        err->explain(D_ALWAYS);
    }
    delete err;
    return rc == 0 ? 0 : 1;
}

void freeQuery(void** query) {
    if (*query == nullptr) return;
    QvError* err = nullptr;
    qvr_query_free_data(resmgr_handle, query, &err);
    delete err;
}

int countOf(void** objects) {
    int n = 0;
    for (void** o = objects; o != nullptr && *o != nullptr; ++o) ++n;
    return n;
}

// The values qvrq sets for the framework between the passes.
void setFrameworkValues() {
    OfficialHostname = HostResolver::localName();
    if (MyMachine != nullptr) MyMachine->rel_ref("qvrq");
    MyMachine = Machine::find_machine(OfficialHostname.data(), 1);
    admin_list = QvConfigReader::getList("QUARV_ADMIN");
    // The configuration keeps no list of its machines' names to point at.
    config_machine_list.clear();
    getUserID(UserName);
    User_Name = UserName.data();
    UserIsAdministrator = 0;
    for (const string& a : admin_list)
        if (a == UserName) UserIsAdministrator = 1;
}

void releaseFrameworkValues() {
    if (MyMachine != nullptr) MyMachine->rel_ref("qvrq");
    MyMachine = nullptr;
    Host_List = nullptr;
    Host_List_len = 0;
}

// After the second pass: the checks, the query and the output.
int runQuery(Run& run) {
    if (run.hosts_given || run.jobs_given || run.users_given) query_all_jobs = 0;
    if (run.minor == 0) run.minor = QRY_REGULAR;
    if (run.major == 0) run.major = QRY_STD;
    if (run.hosts_given) {
        Host_List = run.hosts;
        Host_List_len = run.hosts_len;
    }
    const int majors[] = {QRY_LONG, QRY_STD, QRY_FF, QRY_RAW, QRY_SUMMARY};
    const int minors[] = {QRY_REGULAR, QRY_WLMSTAT, QRY_USER, QRY_GROUP, QRY_CLASSES, QRY_TOTAL};
    bool major_ok = false, minor_ok = false;
    for (int v : majors) major_ok = major_ok || run.major == v;
    for (int v : minors) minor_ok = minor_ok || run.minor == v;
    if (!major_ok || !minor_ok) return refuse(M::InternalError, false);
    Printer::setDefPrinter(stdout_printer);

    if (run.hosts_given && run.jobs_given && !run.w) {
        dprintfx(CmdMsg::PlainFlags, M::HostNeedsWlm, MyName);
        usage(0);
        return 1;
    }
    if (run.w) {
        if (run.hosts_given && !run.jobs_given) return refuse(M::WlmNeedsStep, true);
        if (run.hosts_len > 1) return refuse(M::WlmOneHost, true);
        if (run.hosts_given && run.jobs_given) {
            if (run.joblist_len > 0) return refuse(M::WlmNeedsStep, true);
            if (run.steplist_len > 1) return refuse(M::WlmOneStep, true);
        }
    }
    init_default_disp_recs();
    first_trip = 1;

    if (run.minor == QRY_WLMSTAT) return RunWlmStat(run.hosts_given ? run.hosts : nullptr, run.steplist,
                                                    run.joblist);

    std::vector<qvr_query_filter> filters;
    int type = QVR_JOBS_QUERY;
    switch (run.minor) {
    case QRY_USER:
        type = QVR_JOBQ_SUMMARY_QUERY;
        filters.push_back({QVR_QUERY_USER, nullptr});
        break;
    case QRY_GROUP:
        type = QVR_JOBQ_SUMMARY_QUERY;
        filters.push_back({QVR_QUERY_GROUP, nullptr});
        break;
    case QRY_CLASSES:
        type = QVR_JOBQ_SUMMARY_QUERY;
        filters.push_back({QVR_QUERY_CLASS, nullptr});
        break;
    case QRY_TOTAL:
        type = QVR_JOBQ_SUMMARY_QUERY;
        break;
    default:
        if (run.jobs_given) {
            if (run.joblist_len > 0) filters.push_back({QVR_QUERY_JOBID, run.joblist});
            if (run.steplist_len > 0) filters.push_back({QVR_QUERY_STEPID, run.steplist});
        } else {
            if (run.hosts_given) filters.push_back({QVR_QUERY_HOST, run.hosts});
            if (run.users_given) filters.push_back({QVR_QUERY_USER, run.users});
            if (run.m) {
                // The filter array holds two entries.
                if (filters.size() >= 2) return refuse(M::InternalError, false);
                filters.push_back({QVR_QUERY_MEDIUM, nullptr});
            }
        }
        break;
    }
    void* query = nullptr;
    if (setQuery(&query, type, filters) != 0) return 1;
    if (type == QVR_JOBS_QUERY && run.major != QRY_LONG) {
        const std::vector<int>& wanted = QvqListingAttributes();
        QvError* err = nullptr;
        if (qvr_query_set_attributes(resmgr_handle, query, static_cast<int>(wanted.size()), wanted.data(), &err) !=
            0) {
            if (err) err->explain(D_ALWAYS);
            delete err;
            freeQuery(&query);
            return 1;
        }
        delete err;
    }
    void** objects = nullptr;
    int rc = askResourceManager(query, &objects);
    if (rc == 0) {
        if (objects == nullptr) {
            QvqSay(M::NoJobStatus, MyName);
        } else if (type == QVR_JOBQ_SUMMARY_QUERY) {
            rc = DisplayJobSummaryInfo(resmgr_handle, reinterpret_cast<JobSummary**>(objects), countOf(objects),
                                       run.minor);
        } else {
            rc = DisplayJobInfo(reinterpret_cast<Job**>(objects), countOf(objects), run.format_list,
                                run.format_list_size, run.major, 1, run.m ? 1 : 0);
        }
    }
    freeQuery(&query);
    if (rc != 0) set_rc(rc);
    return get_rc();
}

}  // namespace

void set_rc(int rc) { g_rc = rc; }
int get_rc() { return g_rc; }

void usage(int exit_code) {
    QvqSay(M::UsageHead, MyName);
    for (const CmdMsg::Catalogued* item :
         {&M::UsageQ, &M::UsageH, &M::UsageV, &M::UsageW, &M::UsageL, &M::UsageM, &M::UsageWlm, &M::UsageJ, &M::UsageU,
          &M::UsageHosts, &M::UsageF, &M::UsageR, &M::UsageS})
        usagePiece(*item);
    plain("\n");
    (void)exit_code;
}

void extended_usage() {
    usage(0);
    plain("\n");
    for (const CmdMsg::Catalogued* m :
         {&M::HelpOptions, &M::HelpQ, &M::HelpH, &M::HelpV, &M::HelpW, &M::HelpL, &M::HelpM, &M::HelpWlm, &M::UsageJ,
          &M::HelpJ, &M::UsageU, &M::HelpU, &M::UsageHosts, &M::HelpHosts, &M::UsageF}) {
        say(*m);
        plain("\n\n");
    }
    plain(M::HelpFormat);
    plain("\n\n");
    for (const CmdMsg::Catalogued* m : {&M::UsageR, &M::HelpR, &M::UsageS}) {
        say(*m);
        plain("\n\n");
    }
}

int qvrq_main(int argc, char** argv) {
    int rc = CmdFrame::start(argc, argv, "qvrq");
    if (rc >= 0) return rc;
    CmdFrame::bufferStandardOutput();
    // Scale-across steps carry their clusters' attributes.
    TypeRegistry::install<QvClusterAttribute>(QV_RkClusterAttributeType);

    Run run;
    rc = CmdFrame::firstPass(argc, argv, "?HvS:", [] { usage(0); }, extended_usage,
                             [&run](char c, QvGetOpt& opts) { return c == 'S' ? takeSummaryKind(opts, run) : -1; });
    if (rc >= 0) return CmdFrame::end(rc);
    rc = CmdFrame::initLibrary(true);
    if (rc >= 0) return CmdFrame::end(rc);
    if (api_process != nullptr && api_process->resmgr_name.length() > 0) {
        std::free(activeResd);
        activeResd = strdup(api_process->resmgr_name.data());
    }
    setFrameworkValues();

    rc = secondPass(argc, argv, run);
    if (rc < 0) rc = runQuery(run);
    query_status_lines.clear();
    releaseFrameworkValues();
    return CmdFrame::end(rc);
}
