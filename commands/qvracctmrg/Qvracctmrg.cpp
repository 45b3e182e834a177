/*
 * Collects the schedds' histories into one file: options reads the command line; work checks the
 * configuration, settles the directory and the hosts, then sends one transaction per host through
 * a single AcctMrgCommand; report turns each result into a message. A host that fails does not
 * stop the others, it only makes the exit code 1. The default printer is shared by the whole
 * process, so qvracctmrg_main silences it while the command is built and sets it back on both ways
 * out.
 */
#include "commands/qvracctmrg/Qvracctmrg.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/common/AcctMrgCommand.h"
#include "api/common/QvrControl.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvracctmrg/QvracctmrgMessages.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReader.h"
#include "util/Printer.h"
#include "util/QvError.h"
#include "util/QvPrinter.h"
#include "util/VersionLine.h"
#include "util/dprintf.h"

namespace M = QvracctmrgMsg;

namespace {

// The values must match the text's numbered conversions in order and type; NoSpace, for one, takes
// the program, the file and then the host.
template <class... A>
void say(const CmdMsg::Catalogued& m, A... args) {
    dprintfx(CmdMsg::Flags, m.set, m.number, m.text, args...);
}

struct Options {
    bool reservation = false;
    std::vector<std::string> hosts;
    bool h = false;
    std::string directory;
    // Tells -d with an empty value from no -d: the empty one replaces the configured directory and
    // ends in NoDirectory.
    bool d = false;
};

// -1 to go on, else the exit code.
int options(int argc, char** argv, Options& o) {
    // getopt returns '?' for an unknown option too, so a real "-?" is found here first and exits
    // 0, whatever else is on the line.
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            say(M::Usage, MyName);
            return 0;
        }
    optind = 1;
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "+H?vRh:d:")) != -1) {
        switch (c) {
        case 'H': say(M::Help, MyName); return 0;
        case 'v': VersionLine::printHere(MyName); return 0;
        case 'R': o.reservation = true; break;
        case 'h':
            // getopt hands over one word; the loop below takes the rest and moves optind past
            // them. For "-h node3 node2 -d x" the list is node3, node2 and getopt goes on at -d. A
            // second -h starts the list anew.
            o.h = true;
            o.hosts.clear();
            o.hosts.emplace_back(optarg);
            while (optind < argc && argv[optind][0] != '-' && argv[optind][0] != '\0') o.hosts.emplace_back(argv[optind++]);
            break;
        case 'd':
            o.d = true;
            o.directory = optarg;
            break;
        default: say(M::Usage, MyName); return 1;
        }
    }
    if (optind < argc) {
        say(M::Usage, MyName);
        return 1;
    }
    return -1;
}

void report(AcctMrgCommand& cmd, const char* host) {
    switch (cmd.transactionReturnCode) {
    case 1: say(M::Transferred, MyName, host, cmd.bytesXfer); break;
    case -1: say(M::TransmissionFailed, MyName, host); break;
    case -2: say(M::NoSpace, MyName, cmd.historyFile.data(), host); break;
    case -3: say(M::EmptyHistory, MyName, host); break;
    case -4: say(M::NoHistory, MyName, host); break;
    case -5: say(M::ReceiveError, MyName, host); break;
    case -6:
        // Not an administrator: the schedd's refusal names no VKSEC group
        // here, which this system cannot configure.
        say(M::ReceiveError, MyName, host);
        say(M::NotAdmin, MyName);
        break;
    // Any code without a case, 0 included, is reported as a failed connection.
    default: say(M::CannotConnect, MyName, host); break;
    }
}

int work(AcctMrgCommand& cmd, Options& o) {
    if (strcasecmp(QvConfigReader::getString("SEC_ENABLEMENT").data(), "VKSEC") == 0 &&
        QvConfigReader::getString("SEC_ADMIN_GROUP").length() == 0) {
        say(M::SecurityGroupMissing, MyName, "VKSEC", "SEC_ADMIN_GROUP");
        return 1;
    }
    switch (cmd.verifyConfig()) {
    case 0: break;
    case -1: say(CmdMsg::NoConfiguration, MyName); return 1;
    case -2: say(M::AdminMissing, MyName); return 1;
    case -3: say(M::NotAdmin, MyName); return 1;
    default: break;
    }
    if (o.d) cmd.directory = o.directory.c_str();
    if (cmd.directory.length() == 0) {
        say(M::NoDirectory, MyName);
        return 1;
    }
    std::vector<std::string> hosts;
    if (!o.h) {
        std::vector<string> names;
        if (getClusterMachineNamesFromResd(names) < 0) {
            say(M::NoHostnames, MyName);
            return 1;
        }
        for (const string& n : names) hosts.emplace_back(n.data());
    } else {
        for (const std::string& h : o.hosts) {
            string full(h.c_str());
            formFullHostname(full);
            hosts.emplace_back(full.data());
        }
    }
    Printer::setDefPrinter(stdout_printer);
    // Named once ahead of the loop, so all hosts' histories go into the same file.
    cmd.buildFileName();
    // A host that transferred or had nothing to give counts as done.
    int failed = 0;
    for (const std::string& h : hosts) {
        cmd.sendTransaction(QvApi::QV_SCHEDD, h.c_str());
        report(cmd, h.c_str());
        const int rc = cmd.transactionReturnCode;
        if (rc != 1 && rc != -3 && rc != -4) ++failed;
    }
    return failed ? 1 : 0;
}

}  // namespace

int qvracctmrg_main(int argc, char** argv) {
    // A result of 0 or more from start or options ends the run with that code; a negative one
    // means go on.
    if (int rc = CmdFrame::start(argc, argv, "qvracctmrg", true); rc >= 0) return rc;
    Options o;
    if (int rc = options(argc, argv, o); rc >= 0) return CmdFrame::end(rc);
    QvConfigReadKeywords::add({{"SEC_ENABLEMENT", CV_STRING}});
    int rc = 1;
    Printer::setDefPrinter(null_printer);
    try {
        // cmd is local to the try block, so it is destroyed before CmdFrame::end runs.
        AcctMrgCommand cmd(string(MyName), o.reservation);
        Printer::setDefPrinter(stdout_printer);
        rc = work(cmd, o);
    } catch (const QvError& e) {
        Printer::setDefPrinter(stdout_printer);
        e.explain(D_ALWAYS);
        rc = 1;
    }
    return CmdFrame::end(rc);
}
