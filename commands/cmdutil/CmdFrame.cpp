/*
 * Carries a command from its first line to its exit code over a set of process-wide pointers. The
 * printers come first because later steps report through the default printer; the early options,
 * the library handle and the configuration checks follow. A step that gives zero or more ends the
 * command with that code. The teardown releases the handle while messages can still be printed,
 * and the printers last.
 */
#include "commands/cmdutil/CmdFrame.h"

#include <cstdlib>
#include <cstring>

#include "api/common/ApiProcess.h"
#include "commands/cmdutil/CmdMessages.h"
#include "commands/cmdutil/cmdutil.h"
#include "config/QvCluster.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/PrinterToStderr.h"
#include "util/PrinterToStdout.h"
#include "util/QvError.h"
#include "util/QvPrinter.h"
#include "util/VersionLine.h"
#include "util/dprintf.h"

const char* MyName = "";
int Cmd_Debug = 0;
Printer* null_printer = nullptr;
QvPrinter* stdout_printer = nullptr;
// Points at the object handed to stdout_printer, kept for its buffering calls. It is never deleted
// here, only nulled.
PrinterToStdout* stdout_target = nullptr;
QvPrinter* stderr_printer = nullptr;
int catd = -1;
void* resmgr_handle = nullptr;
ResourceManagerApiProcess* api_process = nullptr;
char* activeResd = nullptr;

namespace {

const char* g_catalog = "quarv.cat";

// Each call overwrites catd, so after start it holds the result for the standard-error printer.
// The reference taken here is the one release gives back under the same name.
void adopt(Printer* p) {
    catd = p->catalog(g_catalog, MyName, 0);
    p->get_ref("CmdFrame");
}

void release(Printer*& p) {
    if (p) p->rel_ref("CmdFrame");
    p = nullptr;
}

// A Printer*& cannot bind to a pointer of a derived type, so the reference is released through a
// base copy and the caller's pointer is nulled separately.
template <class P>
void releaseAs(P*& p) {
    Printer* base = p;
    release(base);
    p = nullptr;
}

void toStdout() { Printer::setDefPrinter(stdout_printer); }

}  // namespace

namespace CmdFrame {

int start(int argc, char** argv, const char* name, bool with_null_printer, const char* catalog) {
    // The pointer is kept, not the text, so name must stay valid as long as messages are printed.
    MyName = name ? name : "";
    g_catalog = catalog ? catalog : "quarv.cat";
    if (with_null_printer) {
        null_printer = new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS);
        adopt(null_printer);
    }
    stdout_target = new PrinterToStdout;
    stdout_printer = new QvPrinter(stdout_target, D_ALWAYS);
    adopt(stdout_printer);
    Printer::setDefPrinter(stdout_printer);
    stderr_printer = new QvPrinter(new PrinterToStderr, D_SEVERE);
    adopt(stderr_printer);

    if (NLS_CommandLineCheck(argc, argv, const_cast<char*>(MyName)) != 0) {
        dprintfx(CmdMsg::Flags, CmdMsg::NotAscii.set, CmdMsg::NotAscii.number, CmdMsg::NotAscii.text, MyName);
        // end has already run when the caller sees this code, so the caller returns it directly
        // without calling end again.
        return end(1);
    }
    return -1;
}

int firstPass(int argc, char** argv, const char* optlist, const std::function<void()>& usage,
              const std::function<void()>& help, const std::function<int(char, QvGetOpt&)>& own) {
    QvGetOpt opts(argc, argv, optlist);
    char c = 0;
    while (opts.next(&c) != -1) {
        // A '?' result alone does not say that "-?" was typed; letter() gives the actual letter.
        // Any other letter here is one this pass does not know, and it must not bring up the
        // usage.
        if (c == '?' && opts.letter() != '?') {
            opts.skipWord();
            continue;
        }
        switch (c) {
        case '?':
            // Makes standard output the default again, in case own has chosen another printer for
            // an earlier option.
            toStdout();
            if (usage) usage();
            return 0;
        case 'H':
            toStdout();
            if (help) help();
            return 0;
        case 'v':
            toStdout();
            VersionLine::printHere(MyName);
            return 0;
        // Passed over without asking own.
        case '@':
            break;
        default:
            if (own) {
                const int rc = own(c, opts);
                if (rc >= 0) return rc;
            }
            break;
        }
    }
    return -1;
}

int initLibrary(bool needs_resmgr) {
    QvError* err = nullptr;
    if (qvr_init_resmgr(QVR_RESMGR_INTERFACE_VERSION, &resmgr_handle, &err) != 0) {
        if (err) err->explain(D_ALWAYS);
        delete err;
        return 1;
    }
    api_process = ResourceManagerApiProcess::theResourceManagerApiProcess;
    if (QvSingleNetProcess::theConfig == nullptr) {
        dprintfx(CmdMsg::Flags, CmdMsg::NoConfiguration.set, CmdMsg::NoConfiguration.number,
                 CmdMsg::NoConfiguration.text, MyName);
        return 1;
    }
    if (needs_resmgr) {
        // A missing cluster becomes an empty name, so both cases end in the same message.
        const string first = QvConfig::this_cluster ? QvConfig::this_cluster->get_primary_resd() : string();
        if (first.empty()) {
            dprintfx(CmdMsg::PlainFlags, CmdMsg::NoResourceManager, MyName);
            return 1;
        }
        // Frees the name from an earlier call; free accepts null on the first. The copy is needed
        // because first is local, and strdup matches the free in end.
        std::free(activeResd);
        activeResd = strdup(first.data());
    }
    return -1;
}

void bufferStandardOutput() {
    // Has no effect before start or after end, when the pointer is null.
    if (stdout_target != nullptr) stdout_target->flushEachLine(false);
}

int end(int rc) {
    if (resmgr_handle) {
        QvError* err = nullptr;
        // Done while the default printer is still set, so that a failure can be explained.
        if (qvr_free_resmgr(&resmgr_handle, &err) != 0 && err) err->explain(D_ALWAYS);
        delete err;
    }
    api_process = nullptr;
    std::free(activeResd);
    activeResd = nullptr;
    Printer::setDefPrinter(nullptr);
    release(null_printer);
    // The flush must precede the release of stdout_printer, which may take the target with it.
    if (stdout_target != nullptr) stdout_target->flushPrint();
    stdout_target = nullptr;
    releaseAs(stdout_printer);
    releaseAs(stderr_printer);
    return rc;
}

}  // namespace CmdFrame
