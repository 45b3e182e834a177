/*
 * Carries out one control keyword on this host, a named host or all hosts. qvrctl_main reads the
 * options, lets CtlParms take the keyword, loads the configuration, and then calls checks and
 * work. work settles the hosts and either hands the job to the configurator or passes each host to
 * handle, which runs a program there or sends a transaction. Steps that can end the command return
 * -1 to go on and 0 or more as the exit code. The settings at file level must be in place before
 * the first host is handled.
 */
#include "commands/qvrctl/Qvrctl.h"

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/CtlParms.h"
#include "api/common/QvrControl.h"
#include "api/common/QvrRegisteredHosts.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrctl/ChildRun.h"
#include "commands/qvrctl/QvrctlMessages.h"
#include "config/QvConfig.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReader.h"
#include "config/parser/MasterConfigData.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/QvPrinter.h"
#include "util/VersionLine.h"
#include "util/dprintf.h"

namespace M = QvrctlMsg;
using QvApi::ControlCommand;

namespace {

constexpr const char* DefaultRsh = "/usr/bin/rsh";
// Seconds a program qvrctl runs may take (QV_RSH_TIMEOUT).
constexpr int DefaultChildBound = 300;

// The quiet flag and the keyword are set while the command line is read; the remote shell and the
// time bound are replaced in work, once the configuration is known.
int silent = 0;
std::string keyword;
std::string rsh_cmd = DefaultRsh;
int child_bound = DefaultChildBound;

template <class... A>
void say(const CmdMsg::Catalogued& m, A... args) {
    // The arguments go unchanged to a printf-like call, so strings are handed over as character
    // pointers.
    dprintfx(CmdMsg::Flags, m.set, m.number, m.text, args...);
}

template <class... A>
void plain(const char* text, A... args) {
    dprintfx(CmdMsg::PlainFlags, text, args...);
}

void notStarting(const char* host) {
    dprintfx(CmdMsg::Flags, M::NotStartingSet, M::NotStartingNumber, M::NotStarting, MyName, host);
}

// The usages print and give the exit code; the caller ends the frame.
int usage(int code) {
    // Quiet mode suppresses the text but not the exit code. The short usage below is printed in
    // either mode.
    if (!silent) say(M::Usage, MyName);
    return code;
}

int short_usage(int code) {
    plain(M::ShortUsage, MyName);
    return code;
}

// Having a handler that does nothing keeps an interrupt from ending the run between two hosts.
void ignoreSigint(int) {}

void catchSigint() {
    struct sigaction sa {};
    sa.sa_handler = ignoreSigint;
    // A send under way goes on after the signal.
    sa.sa_flags = SA_RESTART;
    sigfillset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

void pause100ms() {
    timespec t{0, 100 * 1000 * 1000};
    // nanosleep writes the time that is left back into t, so an interrupted pause goes on with the
    // rest instead of starting over.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// A run of a program for one host: false (counted) when it could not run,
// was stopped at the bound or ended nonzero.
bool ran(const std::vector<std::string>& words) {
    const qvrctl::ChildResult r = qvrctl::runChild(words, child_bound);
    // Only the time-out is reported here. For a program that did not start or ended nonzero the
    // caller prints the message, since it knows the host.
    if (r.timed_out) plain(M::ChildTimedOut, MyName, words[0].c_str(), child_bound);
    return r.started && !r.timed_out && r.status == 0;
}

// The remote shell's words for a command line run on host: the far side
// runs the words as one shell line, so each is quoted. An assignment before
// them keeps its name unquoted, or the shell would take it for the command.
std::vector<std::string> remote(const std::string& host, const std::vector<std::string>& command,
                                const std::string& assignment = std::string()) {
    // For host h2, command {"/b/x", "-c"} and assignment LANG='C' the words after the remote shell
    // are h2, -n, LANG='C', '/b/x', '-c'. "-n" keeps the remote shell from reading our standard
    // input. The host name is not quoted, so the callers check it with isHostName first.
    std::vector<std::string> w{rsh_cmd, host, "-n"};
    if (!assignment.empty()) w.push_back(assignment);
    for (const std::string& c : command) w.push_back(qvrctl::shellQuote(c));
    return w;
}

// An unset LANG, or one that is no locale name, is sent as an empty assignment.
std::string langAssignment() { return "LANG=" + qvrctl::shellQuote(qvrctl::localeName(std::getenv("LANG"))); }

bool sameHost(const std::string& a, const std::string& b) { return Machine::nameCompare(a.c_str(), b.c_str()) == 0; }

// What the steps of one call share. cc points at an object in qvrctl_main and is set only while
// checks and work run, so the functions for single hosts must not be called outside of them.
// local_host and target_host are filled at the start of work.
struct Run {
    int argc = 0;
    char** argv = nullptr;
    bool all_hosts = false;
    bool one_host = false;
    std::string host_option;
    // Position of the keyword in argv; the words after it are the keyword's arguments.
    int kw_index = 0;
    CtlParms* parms = nullptr;
    ControlCommand* cc = nullptr;
    std::string local_host;
    std::string target_host;
    bool machine_auth = false;
    bool vksec = false;
};

bool inMachineList(const std::string& host) {
    for (const string& m : QvConfigReader::stanzaNames(STANZA_MACHINE))
        if (Machine::nameCompare(m.data(), host.c_str()) == 0) return true;
    return false;
}

// Start: one host. false when it is counted as failed.
bool startOn(Run& r, const std::string& host) {
    // With machine authentication a host needs a machine object and a machine stanza. Without the
    // object it counts as failed; without the stanza it is passed over with a message and does not
    // affect the exit code.
    if (r.machine_auth) {
        if (Machine::get_machine(host.c_str()) == nullptr) {
            say(M::NoMachineObject, MyName, host.c_str());
            return false;
        }
        if (!inMachineList(host)) {
            say(M::NotInMachineList, MyName, host.c_str());
            notStarting(host.c_str());
            return true;
        }
    }
    if (sameHost(host, r.local_host)) {
        if (!silent) say(M::Attempting, MyName, host.c_str());
        // The local master is started directly. A quiet BOOTDRAINED with CORE_DUMP_DIR set to
        // /var/core gives the words master, -q, -d, -C, /var/core. An unset directory or /tmp adds
        // no "-C".
        std::vector<std::string> w{r.cc->masterExecutable.data()};
        if (silent) w.emplace_back("-q");
        if (r.parms->type == CtlParms::BOOTDRAINED) w.emplace_back("-d");
        const string dir = QvConfigReader::getString("CORE_DUMP_DIR");
        if (dir.length() > 0 && std::strcmp(dir.data(), "/tmp") != 0) {
            w.emplace_back("-C");
            w.emplace_back(dir.data());
        }
        if (!ran(w)) {
            notStarting(host.c_str());
            return false;
        }
        return true;
    }
    // Another host runs qvrctl itself, with our words but the host options.
    std::string bin = QvConfigReader::getString("BIN").data();
    std::vector<std::string> command{bin + "/qvrctl"};
    // The far qvrctl has to act on its own host only. Passing "-g" on would make each host start
    // all the others again. The words "-q -h h2 KEYWORD" are sent as "-q KEYWORD".
    for (int i = 1; i < r.argc; ++i) {
        if (std::strcmp(r.argv[i], "-g") == 0) continue;
        // The option's value goes with it; left in place, the host name would be taken for the
        // keyword on the far side.
        if (std::strcmp(r.argv[i], "-h") == 0) {
            ++i;
            continue;
        }
        command.emplace_back(r.argv[i]);
    }
    const bool ok = ran(remote(host, command));
    if (!ok) notStarting(host.c_str());
    // Remote starts are spaced out, whether or not this one worked.
    pause100ms();
    return ok;
}

// version and ckconfig: the master's "-E" or "-c".
bool masterOption(Run& r, const std::string& host, const char* option) {
    const std::string master = r.cc->masterExecutable.data();
    // The local child inherits our environment. A remote shell does not carry it over, so LANG is
    // put in front of the command there to have the output in the caller's language.
    if (sameHost(host, r.local_host)) return ran({master, option});
    return ran(remote(host, {master, option}, langAssignment()));
}

bool rmshmOn(Run& r, const std::string& host) {
    const std::string cfg = r.cc->configuratorExecutable.data();
    // The same "-d" that qvrctl_main uses when this keyword comes without a host option.
    if (sameHost(host, r.local_host)) return ran({cfg, "-d"});
    return ran(remote(host, {cfg, "-d"}));
}

bool sendTo(Run& r, const std::string& host) {
    // PURGE is addressed to QV_SCHEDD; everything else that gets here goes to QV_MASTER.
    const bool purge = r.parms->type == CtlParms::PURGE;
    ControlCommand& cc = *r.cc;
    const int sent =
        cc.sendTransaction(r.parms, purge ? QvApi::QV_SCHEDD : QvApi::QV_MASTER, host.c_str());
    bool ok = true;
    // The transaction was delivered, but -3 says that the user may not give this command. With
    // VKSEC the message names the administration group instead of the general text. For PURGE the
    // same code is reported as an ordinary send error.
    if (!purge && sent && cc.transactionReturnCode == -3) {
        if (r.vksec)
            say(M::SecurityGroupOnly, MyName, "VKSEC", "UNIX", QvConfigReader::getString("SEC_ADMIN_GROUP").data());
        else
            say(M::NotAdmin, MyName);
        ok = false;
    } else if (!sent || cc.transactionReturnCode != 0) {
        say(M::SendError, MyName, keyword.c_str(), host.c_str());
        ok = false;
    } else if (!silent) {
        say(M::Sent, MyName, keyword.c_str(), host.c_str());
    }
    // The command object is used again for the next host, so this host's code must not be left for
    // that one to find.
    cc.transactionReturnCode = 0;
    if (r.parms->type == CtlParms::RECYCLE || r.parms->type == CtlParms::REREAD_CONFIG) pause100ms();
    return ok;
}

bool handle(Run& r, const std::string& host) {
    // Checked before anything is run or sent, because the name becomes a bare word of the remote
    // shell's command line.
    if (!qvrctl::isHostName(host)) {
        plain(M::BadHostName, MyName, host.c_str());
        return false;
    }
    // Starting, version, configuration check and segment removal run programs, as a child here or
    // through the remote shell. All other keywords are sent as transactions.
    switch (r.parms->type) {
    case CtlParms::BOOT:
    case CtlParms::BOOTDRAINED: return startOn(r, host);
    case CtlParms::VERSION: return masterOption(r, host, "-E");
    case CtlParms::CKCONFIG: return masterOption(r, host, "-c");
    case CtlParms::RMSHM: return rmshmOn(r, host);
    default: return sendTo(r, host);
    }
}

// The configurator on the hosts (database or configuration-server mode).
int execCommand(Run& r, const std::string& host, const std::vector<std::string>& command) {
    // Returns 0 or -1 where the functions above return a bool. The name check is needed only on
    // the remote way, the one that puts the name on a command line.
    if (host == r.local_host) {
        const bool ok = ran(command);
        if (!ok) {
            plain(M::UnableToReach, "qvrctl", host.c_str());
            return -1;
        }
    } else {
        if (!qvrctl::isHostName(host)) {
            plain(M::BadHostName, MyName, host.c_str());
            return -1;
        }
        std::vector<std::string> w = remote(host, command);
        // This joined line serves the debug log alone; the words themselves are what is run.
        std::string line;
        for (const std::string& s : w) (line += s) += ' ';
        dprintfx(D_FULLDEBUG, "Sending %s(%s) command to node %s\n", keyword.c_str(), line.c_str(), host.c_str());
        if (!ran(w)) {
            plain(M::UnableToReach, "qvrctl", host.c_str());
            return -1;
        }
    }
    if (!silent) say(M::Sent, MyName, keyword.c_str(), host.c_str());
    return 0;
}

int reconfigureRegisteredHosts(Run& r) {
    const std::string cfg = r.cc->configuratorExecutable.data();
    std::vector<std::string> command{cfg};
    // RECYCLE, for example, becomes the configurator with "-u recycle". work lets only four types
    // in, so the default branch stands for SHUTDOWN.
    switch (r.parms->type) {
    case CtlParms::REREAD_CONFIG: command.insert(command.end(), {"-u", "reconfig"}); break;
    case CtlParms::RECYCLE: command.insert(command.end(), {"-u", "recycle"}); break;
    case CtlParms::RMSHM: command.emplace_back("-d"); break;
    default: command.insert(command.end(), {"-u", "stop"}); break;
    }
    if (r.all_hosts) {
        // Every host that took its configuration from the service.
        std::vector<string> names;
        // A negative answer means the names could not be read and ends with 1. An empty list is no
        // error: it is logged and the result is 0.
        if (getRegisteredHostNames(names) < 0) {
            say(M::NoHostnames, MyName);
            return 1;
        }
        if (names.empty())
            dprintfx(D_FULLDEBUG, "%s No registered hosts were found in the database\n", __PRETTY_FUNCTION__);
        // A host that fails does not keep the others from being served; one failure is enough for
        // exit code 1.
        int failed = 0;
        for (const string& n : names)
            if (execCommand(r, n.data(), command) != 0) ++failed;
        return failed ? 1 : 0;
    }
    return execCommand(r, r.target_host, command) != 0 ? 1 : 0;
}

int parseOptions(Run& r, int argc, char** argv) {
    // getopt's own error lines are turned off, since the messages come from here, and the scan is
    // set to begin at the first word.
    opterr = 0;
    optind = 1;
    int c;
    // The leading "+" stops the scan at the first word that is no option, so the keyword and its
    // arguments keep their order. getopt also answers '?' for an unknown letter, which therefore
    // leaves by the same way as "-?".
    while ((c = getopt(argc, argv, "+h:avgqs?H")) != -1) {
        switch (c) {
        case 'H': return usage(0);
        case 'v': VersionLine::printHere(MyName); return 0;
        case 'q': silent = 1; break;
        case 'g':
            // "-g" and "-h" exclude each other in either order, and the message names the later
            // one first. After this loop at most one of the two flags is set.
            if (r.one_host) {
                say(M::NotCompatible, MyName, "-g", "-h");
                return short_usage(1);
            }
            r.all_hosts = true;
            break;
        case 'h':
            if (r.all_hosts) {
                say(M::NotCompatible, MyName, "-h", "-g");
                return short_usage(1);
            }
            r.one_host = true;
            r.host_option = optarg;
            break;
        case 'a':
        case 's': return usage(1);
        default: return short_usage(0);
        }
    }
    if (optind >= argc || std::strcmp(argv[optind], "-") == 0) return usage(1);
    // Options have to come before the keyword: a later word that begins with "-" gives the usage
    // instead of being taken as an argument.
    for (int i = optind; i < argc; ++i)
        if (argv[i][0] == '-') return usage(1);
    r.kw_index = optind;
    return -1;
}

int checks(Run& r) {
    if (strcasecmp(QvConfigReader::getString("SEC_ENABLEMENT").data(), "VKSEC") == 0) {
        r.vksec = true;
        // With VKSEC both groups must have a value; the first one missing is named and ends the
        // command.
        for (const char* k : {"SEC_ADMIN_GROUP", "SEC_SERVICES_GROUP"})
            if (QvConfigReader::getString(k).length() == 0) {
                say(M::SecurityGroupMissing, MyName, "VKSEC", k);
                return 1;
            }
    }
    // A user who is no administrator, -3, may still go on for the two start types. The other codes
    // end with 1, and one without a case of its own ends without a message here.
    switch (r.cc->verifyConfig()) {
    case 0: break;
    case -3:
        if (r.parms->type == CtlParms::BOOT || r.parms->type == CtlParms::BOOTDRAINED) break;
        say(M::NotAdmin, MyName);
        return 1;
    case -8: say(M::FileNotFound, MyName, r.cc->masterExecutable.data()); return 1;
    case -2: say(M::AdminMissing, MyName); return 1;
    case -1: say(CmdMsg::NoConfiguration, MyName); return 1;
    default: return 1;
    }
    return -1;
}

int work(Run& r) {
    CtlParms* p = r.parms;
    r.local_host = HostResolver::localName().data();
    // The name is completed before it is stored, so later comparisons and messages use the full
    // form. The host list set here is read by the class check below and released at the end of
    // qvrctl_main.
    if (r.one_host) {
        string h(r.host_option.c_str());
        formFullHostname(h);
        r.target_host = h.data();
        set_ptp_hostlist(r.target_host.c_str(), 1);
    } else {
        r.target_host = r.local_host;
    }
    // The command goes on after the message, for the local host alone: "-g" excludes "-h", so
    // target_host is the local one.
    if (r.all_hosts && p->type == CtlParms::CKCONFIG) {
        say(M::InvalidInput, MyName, "ckconfig", "-g");
        r.all_hosts = false;
    }
    // Named classes are verified before any host is touched; "allclasses" as the first argument
    // needs no check.
    if ((p->type == CtlParms::DRAINCLASS || p->type == CtlParms::RESUMECLASS) && p->arguments.size() > 0 &&
        std::strcmp(p->arguments[0].data(), "allclasses") != 0) {
        int rc;
        if (r.one_host && p->type == CtlParms::RESUMECLASS) {
            rc = r.cc->verifyClasses(p, 1, ptp_hostlist);
        } else if (r.all_hosts) {
            rc = r.cc->verifyClasses(p, 0, nullptr);
        } else {
            // A list of one host, closed by a null pointer. It serves a single host except for
            // RESUMECLASS with "-h", which uses the list set above.
            char* hosts[] = {const_cast<char*>(r.target_host.c_str()), nullptr};
            rc = r.cc->verifyClasses(p, 1, hosts);
        }
        // Only a result of 1 lets the command go on, and 22 is an exit code that no other step
        // here gives.
        if (rc != 1) return 22;
    }
    r.machine_auth = QvConfigReader::getBool("MACHINE_AUTHENTICATE", false);
    if (r.machine_auth && p->type == CtlParms::REREAD_CONFIG && !inMachineList(r.local_host))
        if (QvConfig* cfg = QvSingleNetProcess::theConfig) cfg->set_config_count(0);

    const string rsh = QvConfigReader::getString("QV_RSH_COMMAND");
    // No value, or "default", keeps the built-in path. Any other value is taken whole as one path:
    // it is looked up as it stands and later becomes the first word of the child, so it cannot
    // carry options or a bare name to be found along PATH.
    if (rsh.length() > 0 && std::strcmp(rsh.data(), "default") != 0) {
        struct stat st {};
        if (::stat(rsh.data(), &st) != 0) {
            say(M::RshNotFound, MyName, "QV_RSH_COMMAND", rsh.data(), rsh.data());
            return 1;
        }
        rsh_cmd = rsh.data();
    }
    // Applies to every program run for a host from here on, local or remote. Without a setting it
    // is 300 seconds; a value of 0 or less makes runChild wait without a bound.
    child_bound = QvConfigReader::getInt("QV_RSH_TIMEOUT", DefaultChildBound);

    const MasterConfigData master = QvConfigReader::masterConfig();
    // When the configuration comes from a database or a server, these four types are carried out
    // by the configurator on each host, and the way through handle is not used. Other keywords go
    // on below whatever the source is.
    const bool configurator_mode = p->type == CtlParms::SHUTDOWN || p->type == CtlParms::RECYCLE ||
                                   p->type == CtlParms::REREAD_CONFIG || p->type == CtlParms::RMSHM;
    if (configurator_mode &&
        (master._flags & (MasterConfigData::SOURCE_IS_DB | MasterConfigData::SOURCE_IS_SERVER)) != 0)
        return reconfigureRegisteredHosts(r);

    std::vector<std::string> hosts;
    if (r.all_hosts) {
        std::vector<string> names;
        if (getClusterMachineNamesFromResd(names) < 0) {
            say(M::NoHostnames, MyName);
            return 1;
        }
        for (const string& n : names) hosts.emplace_back(n.data());
    } else {
        hosts.push_back(r.target_host);
    }
    // For the remaining types an interrupt must not leave some hosts served and the rest not. The
    // types listed here can still be stopped with SIGINT.
    if (p->type != CtlParms::BOOT && p->type != CtlParms::BOOTDRAINED && p->type != CtlParms::VERSION &&
        p->type != CtlParms::PURGE)
        catchSigint();
    int failed = 0;
    // Every host gets its turn even after a failure. The exit code tells only whether there was
    // one; the messages say where.
    for (const std::string& h : hosts)
        if (!handle(r, h)) ++failed;
    return failed ? 1 : 0;
}

}  // namespace

int qvrctl_main(int argc, char** argv) {
    // A code of 0 or more means the command is already finished. It is returned directly, while
    // the returns further down go through CmdFrame::end.
    if (int rc = CmdFrame::start(argc, argv, "qvrctl", false); rc >= 0) return rc;
    Run r;
    r.argc = argc;
    r.argv = argv;
    if (int rc = parseOptions(r, argc, argv); rc >= 0) return CmdFrame::end(rc);

    keyword = argv[r.kw_index];
    r.parms = new CtlParms(CMD_FROM_USER);
    // This reference is given back at the end of the function, so from here on errors are kept in
    // rc instead of returning at once.
    r.parms->get_ref("qvrctl");
    const int set = r.parms->setCtlParms(argc, argv, r.kw_index);
    int rc = -1;
    // rc stays -1 as long as the command is to go on. Each error case sets it to 1 through usage,
    // which makes the blocks below fall through to the cleanup.
    switch (set) {
    case 0: break;
    case -1: say(M::NoMachineList, MyName); rc = usage(1); break;
    case -2: say(M::BadKeyword, MyName, keyword.c_str()); rc = usage(1); break;
    case -3: say(M::NoEventName, MyName); rc = usage(1); break;
    default: say(M::InvalidInput, MyName, argv[r.kw_index + 1], "dumplogs"); rc = usage(1); break;
    }
    const int type = r.parms->type;
    if (rc < 0) {
        // These are static flags of QvConfig and have to be set before initLibrary is called
        // below. RECYCLE sets both, REREAD_CONFIG only the second.
        if (type == CtlParms::BOOT || type == CtlParms::RECYCLE) QvConfig::configurator_startup = true;
        if (type == CtlParms::BOOT || type == CtlParms::REREAD_CONFIG || type == CtlParms::RECYCLE)
            QvConfig::configurator_force_parse = true;
        if (type == CtlParms::RMSHM && !r.all_hosts && !r.one_host) {
            // Before any check: the segments go even when the configuration
            // they hold is broken.
            const qvrctl::ChildResult c =
                qvrctl::runChild({MasterConfigData::configuratorProgram().data(), "-d"}, DefaultChildBound);
            // Either value ends the command, since the library is started only while rc is
            // negative. The default bound was used because QV_RSH_TIMEOUT has not been read at
            // this point.
            rc = c.started && !c.timed_out && c.status == 0 ? 0 : 1;
        }
    }
    if (rc < 0) {
        // Registered ahead of initLibrary; checks, work and startOn ask for these keywords by name
        // afterwards.
        QvConfigReadKeywords::add({{"MACHINE_AUTHENTICATE", CV_BOOL},
                                   {"SEC_ENABLEMENT", CV_STRING},
                                   {"QV_RSH_TIMEOUT", CV_INT},
                                   {"CORE_DUMP_DIR", CV_STRING}});
        // Must come before work, which takes the local host's name from the resolver to decide
        // between a direct run and the remote shell. An empty value is ignored.
        if (const char* node = std::getenv("QV_NODE_NAME"); node && *node) HostResolver::setLocalName(node);
        // Whatever the library prints while it starts goes to standard error. Standard output is
        // chosen again before checks, so the command's own messages appear there.
        Printer::setDefPrinter(stderr_printer);
        rc = CmdFrame::initLibrary(false);
        if (rc < 0) {
            ControlCommand cc{string(MyName)};
            Printer::setDefPrinter(stdout_printer);
            r.cc = &cc;
            rc = checks(r);
            if (rc < 0) rc = work(r);
            // The object ends with this block, so the pointer to it is cleared first.
            r.cc = nullptr;
        }
    }
    // Reached on every way out once the parameters exist, also when no host list was set.
    free_ptp_hostlist();
    r.parms->rel_ref("qvrctl");
    return CmdFrame::end(rc);
}
