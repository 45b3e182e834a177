/*
 * Parses a host list and a power mode, sends both to the resource manager in one call and prints
 * which nodes changed and which did not. After the frame's first pass and the library setup,
 * secondPass() fills an Options and the file-wide pm, and request() reads both. Up to request(), a
 * negative result means go on and anything else is the exit code. The entry function frees the
 * host list on both outcomes.
 */
#include "commands/qvrchgmstat/Qvrchgmstat.h"

#include <strings.h>

#include <string>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/QvrPowerState.h"
#include "api/common/QvrQuery.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/cmdutil/cmdutil.h"
#include "commands/qvrchgmstat/QvrchgmstatMessages.h"
#include "config/QvConfigReadKeywords.h"
#include "util/Printer.h"
#include "util/QvError.h"
#include "util/QvPrinter.h"
#include "util/dprintf.h"

namespace M = QvrchgmstatMsg;

namespace {

// QVR_POWER_SUSPEND or QVR_POWER_RESUME; -1 until "-m" names one.
int pm = -1;

void usage() { dprintfx(CmdMsg::PlainFlags, M::Usage, MyName); }

void help() {
    usage();
    dprintfx(CmdMsg::PlainFlags, "\n");
    dprintfx(CmdMsg::PlainFlags, M::Help);
    dprintfx(CmdMsg::PlainFlags, "\n\n");
}

template <class... A>
void say(const CmdMsg::Catalogued& m, A... args) {
    dprintfx(CmdMsg::Flags, m.set, m.number, m.text, args...);
}

struct Options {
    char** hosts = nullptr;
    bool h = false;
};

// The second pass: -1 to go on, else the exit code.
int secondPass(int argc, char** argv, Options& o) {
    // The ^ lets -h collect several words, read with list(); the colon gives -m a single one, read
    // with value().
    QvGetOpt opts(argc, argv, "h^m:");
    char c = 0;
    while (opts.next(&c) != -1) {
        switch (c) {
        case 'h': {
            char** words = opts.list();
            if (words == nullptr || words[0] == nullptr) {
                opts.freelist(&words);
                say(M::NoHostList, MyName);
                usage();
                return 1;
            }
            // GetHosts2 gets the address of a copy, so words still points at the start of the list
            // when freelist() takes it.
            char** cur = words;
            int count = 0;
            char** hosts = GetHosts2(&cur, &count);
            opts.freelist(&words);
            if (count < 1) {
                FreeStrings(hosts);
                say(M::BadHostList, MyName);
                return 1;
            }
            // A repeated -h replaces the earlier list: "-h node2 -h node3" leaves node3 alone.
            FreeStrings(o.hosts);
            o.hosts = hosts;
            o.h = true;
            break;
        }
        case 'm': {
            const string word = opts.value();
            if (word.length() > 0 && strcasecmp(word.data(), "resume") == 0)
                pm = QVR_POWER_RESUME;
            else if (word.length() > 0 && strcasecmp(word.data(), "suspend") == 0)
                pm = QVR_POWER_SUSPEND;
            else {
                usage();
                return 1;
            }
            break;
        }
        default: usage(); return 1;
        }
    }
    // Both options are required, in either order. The pm test relies on both power constants being
    // non-negative.
    if (!o.h || pm < 0) {
        usage();
        return 1;
    }
    return -1;
}

// Needs a host list and a mode, which secondPass() has checked. A failed call returns 1 before
// either list is printed.
int request(Options& o) {
    Printer::setDefPrinter(stdout_printer);
    char** results = nullptr;
    QvError* err = nullptr;
    const int rc =
        qvr_change_node_powerstate(resmgr_handle, static_cast<qvr_power_state>(pm), o.hosts, &results, &err);
    if (rc == QVR_API_COMM_ERROR) {
        // The name recorded in the API process comes first; activeResd is used when there is no
        // process object or its name is empty.
        const char* host = api_process && api_process->resmgr_name.length() > 0 ? api_process->resmgr_name.data()
                                                                                : (activeResd ? activeResd : "");
        say(CmdMsg::ReceiveError, MyName, "Quarv_resource_mgr", host);
        delete err;
        return 1;
    }
    if (rc != 0) {
        if (err) err->explain(D_ALWAYS);
        delete err;
        return 1;
    }
    delete err;
    // Both lists borrow their texts from o.hosts and results, so results may be freed only after
    // the printing.
    std::vector<const char*> done;
    std::vector<std::pair<const char*, const char*>> failed;
    for (int i = 0; o.hosts[i] != nullptr; ++i) {
        // The array holds one text per host; its walk ends with the host list.
        if (results != nullptr && string(results[i]) != QVR_POWER_COMPLETED)
            failed.emplace_back(o.hosts[i], results[i]);
        else
            done.push_back(o.hosts[i]);
    }
    const bool resume = pm == QVR_POWER_RESUME;
    if (!done.empty()) {
        dprintfx(CmdMsg::PlainFlags, M::Succeeded, MyName, resume ? "resumed" : "suspended");
        for (const char* h : done) dprintfx(CmdMsg::PlainFlags, M::SucceededHost, h);
        dprintfx(CmdMsg::PlainFlags, "\n");
    }
    if (!failed.empty()) {
        dprintfx(CmdMsg::PlainFlags, M::Failed, MyName, resume ? "resume" : "suspend");
        for (const auto& [h, why] : failed) dprintfx(CmdMsg::PlainFlags, M::FailedHost, h, why);
        dprintfx(CmdMsg::PlainFlags, "\n");
    }
    // The exit code follows the presence of a result array, not the failed list: a successful call
    // without an array counts each host as done and gives 0.
    const int code = results != nullptr ? 1 : 0;
    qvr_free_power_results(results);
    return code;
}

}  // namespace

int qvrchgmstat_main(int argc, char** argv) {
    // A code from start() is returned directly; after that, each exit goes through
    // CmdFrame::end().
    if (int rc = CmdFrame::start(argc, argv, "qvrchgmstat", true); rc >= 0) return rc;
    if (int rc = CmdFrame::firstPass(argc, argv, "?Hv", usage, help, nullptr); rc >= 0) return CmdFrame::end(rc);
    QvConfigReadKeywords::add({{"POWER_COMMAND_WAIT", CV_INT}});
    if (int rc = CmdFrame::initLibrary(true); rc >= 0) return CmdFrame::end(rc);
    Options o;
    int rc = secondPass(argc, argv, o);
    if (rc < 0) rc = request(o);
    FreeStrings(o.hosts);
    return CmdFrame::end(rc);
}
