/*
 * Moves the jobs of a spool directory to the schedd on another host through the qvr API. The entry
 * point reads the options, falls back to the current directory when -d is absent, opens the
 * resource manager handle and then starts the move, which reports each job through a callback.
 * Which stream a message reaches depends on the default printer set just before it, so the order
 * of the setDefPrinter calls matters.
 */
#include "commands/qvrmovespool/Qvrmovespool.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/common/ApiProcess.h"
#include "api/common/QvGetOpt.h"
#include "api/common/QvrError.h"
#include "api/common/QvrMoveSpool.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrmovespool/QvrmovespoolMessages.h"
#include "util/Printer.h"
#include "util/QvError.h"
#include "util/QvPrinter.h"
#include "util/VersionLine.h"

namespace U = UsagePieces;
namespace M = QvrmovespoolMsg;

namespace {

void usage() { U::usageLine({&U::Open, &U::D, &U::Directory, &U::Close, &U::Hh, &U::Hostname}); }

void help() {
    usage();
    U::helpHead();
    U::pieces({&U::D, &U::Directory, &U::HelpD});
    U::plain("\n\n");
    U::pieces({&U::Hh, &U::Hostname, &U::HelpHost});
    U::plain("\n\n");
}

template <class... A>
void say(const CmdMsg::Catalogued& m, A... args) {
    dprintfx(CmdMsg::Flags, m.set, m.number, m.text, args...);
}

// Receives one job's outcome from qvr_move_spool. A failure sends the API's text to stderr and the
// not-transferred line to stdout; a success sends its text to stdout. It leaves stderr as the
// default, the state the caller set before the move.
void qv_print_job_status(char* jobid, int rc, QvError** messageObj) {
    if (rc != 0) {
        Printer::setDefPrinter(stderr_printer);
        std::free(qvr_error(messageObj, QVR_ERROR_PRINT_STDERR));
        Printer::setDefPrinter(stdout_printer);
        say(M::NotTransferred, jobid);
    } else {
        Printer::setDefPrinter(stdout_printer);
        std::free(qvr_error(messageObj, QVR_ERROR_PRINT_STDOUT));
    }
    Printer::setDefPrinter(stderr_printer);
}

struct Options {
    std::string host, directory;
    bool d = false;
};

// -1 to go on, else the exit code.
int options(int argc, char** argv, Options& o) {
    QvGetOpt opts(argc, argv, "?Hqvh:d:");
    char c = 0;
    while (opts.next(&c) != -1) {
        switch (c) {
        case '?':
            usage();
            // A typed -? exits with 0; a rejected option such as -x also arrives as '?', but with
            // another letter, and exits with 1.
            return opts.letter() == '?' ? 0 : 1;
        case 'H': help(); return 0;
        case 'v': VersionLine::printHere(MyName); return 0;
        case 'q': break;
        case 'h': o.host = opts.value().data(); break;
        case 'd':
            o.d = true;
            o.directory = opts.value().data();
            if (o.directory.empty()) {
                usage();
                return 1;
            }
            break;
        default: usage(); return 1;
        }
    }
    // The host is mandatory, so -q alone or a bare node2 ends here.
    if (o.host.empty()) {
        usage();
        return 1;
    }
    return -1;
}

}  // namespace

int qvrmovespool_main(int argc, char** argv) {
    // A negative value means go on, here and from options.
    if (int rc = CmdFrame::start(argc, argv, "qvrmovespool", false); rc >= 0) return rc;
    Options o;
    if (int rc = options(argc, argv, o); rc >= 0) return CmdFrame::end(rc);
    if (!o.d) {
        char buf[4096];
        if (::getcwd(buf, sizeof buf) == nullptr) {
            const std::string why = std::string(std::strerror(errno)).substr(0, 128);
            say(M::GetcwdFailed, MyName, why.c_str());
            return CmdFrame::end(1);
        }
        o.directory = buf;
    }
    say(M::Moving, o.directory.c_str(), o.host.c_str());

    std::string host = o.host;
    // Both lists end in a null pointer, and param points into host and o.directory, which must
    // outlive the move.
    char* hosts[] = {host.data(), nullptr};
    qvr_move_spool_param param{hosts, o.directory.data(), QVR_MOVE_SPOOL_JOBS};
    qvr_move_spool_param* params[] = {&param, nullptr};
    QvError* err = nullptr;
    Printer::setDefPrinter(stderr_printer);
    int rc = qvr_init_resmgr(QVR_RESMGR_INTERFACE_VERSION, &resmgr_handle, &err);
    if (rc == 0) rc = qvr_move_spool(resmgr_handle, params, qv_print_job_status, &err);
    Printer::setDefPrinter(stdout_printer);
    if (rc != 0) {
        if (err) err->explain(D_ALWAYS);
    } else {
        say(M::Complete);
    }
    delete err;
    return CmdFrame::end(rc == 0 ? 0 : 1);
}
