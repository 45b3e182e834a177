/*
 * Checks that -k was given exactly once, then asks the API to generate the cluster keys and prints
 * what it reports. options() settles the runs that only print, so the key call is reached only
 * when it returns -1. The default printer is switched to stderr for the call and back to stdout
 * afterwards.
 */
#include "commands/qvrclusterauth/Qvrclusterauth.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "api/common/ApiProcess.h"
#include "api/common/QvrClusterAuth.h"
#include "api/common/QvrError.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrclusterauth/UsagePieces.h"
#include "util/Printer.h"
#include "util/QvError.h"
#include "util/QvPrinter.h"
#include "util/VersionLine.h"

namespace U = UsagePieces;

namespace {

void usage() { U::usageLine({&U::K}); }

void help() {
    usage();
    U::helpHead();
    U::piece(U::K);
    U::piece(U::HelpK);
    U::plain("\n\n");
}

// -1 to go on, else the exit code.
int options(int argc, char** argv) {
    // Looks for -? ahead of getopt, which also returns '?' for an unknown option. Anything
    // starting with "-?" counts, so "-k -?x" prints the usage with code 0 while "-x" gives 1.
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            usage();
            return 0;
        }
    optind = 1;
    int k = 0;
    int c;
    while ((c = getopt(argc, argv, "v?Hk")) != -1) {
        switch (c) {
        case 'H': help(); return 0;
        case 'v': VersionLine::printHere(MyName); return 0;
        case 'k': ++k; break;
        default: usage(); return 1;
        }
    }
    // "-kk" and "-k -k" both count to 2 and are refused, as is any word left after the options.
    if (k != 1 || optind < argc) {
        usage();
        return 1;
    }
    return -1;
}

}  // namespace

int qvrclusterauth_main(int argc, char** argv) {
    if (int rc = CmdFrame::start(argc, argv, "qvrclusterauth", false); rc >= 0) return rc;
    if (int rc = options(argc, argv); rc >= 0) return CmdFrame::end(rc);
    qvr_cluster_auth_param genkey{QVR_CLUSTER_AUTH_GENKEY};
    // The parameter list ends with a null pointer.
    qvr_cluster_auth_param* params[] = {&genkey, nullptr};
    QvError* err = nullptr;
    Printer::setDefPrinter(stderr_printer);
    const int rc = qvr_cluster_auth(QVR_RESMGR_INTERFACE_VERSION, params, &err);
    Printer::setDefPrinter(stdout_printer);
    // Runs whether or not the call succeeded. The returned text is released with free(), and err
    // is deleted only after qvr_error() has used it.
    std::free(qvr_error(&err, QVR_ERROR_PRINT_STDOUT));
    delete err;
    return CmdFrame::end(rc != 0 ? 1 : 0);
}
