// The command line of qvrstatus: the two passes over the options, which
// options refuse which, and the help texts.
#include <cstdlib>
#include <cstring>

#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrstatus/QvrstatusListing.h"
#include "commands/qvrstatus/QvrstatusMessages.h"
#include "util/dprintf.h"

namespace M = QvrstatusMsg;

namespace {

// The text is itself the format: %1$s is the positional argument that MyName fills, so a literal
// percent sign added here has to be doubled.
const char* const UsageText =
    "%1$s: Usage: qvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-e] [-f category_list] [-r category_list] "
    "[-h hostlist | hostlist] [-L {cluster | machine_group | machine}]\n";

void printUsage() { dprintfx(CmdMsg::PlainFlags, UsageText, MyName); }

// The extended help: entries of lines, an empty line between entries.
std::string helpText() {
    // Each inner list is one entry and each string one printed line. The categories carry a
    // doubled percent sign because printHelp passes the whole text as a format, where %%n comes
    // out as %n and a single sign would be read as a conversion.
    const std::vector<std::vector<const char*>> entries = {
        {"Options:"},
        {"-?  Provides a short usage message."},
        {"-H  Provides extended help information."},
        {"-v  Outputs the name of the command, release number, service level,",
         "service level date, and operating system used to build the command."},
        {"-W  Specifies that the width of columns in tabular output will be", "increased to fit widest entry."},
        {"-d  Displays the current list of regions and its region managers for", "the cluster."},
        {"-R  Displays status of consumable resources associated with", "selected machines."},
        {"-M  Displays status of MCMs associated with the selected machines.",
         "-l  Specifies that a long listing be generated for each machine for", "which status is requested."},
        {"-a  Displays status of the the actual physical adapters on each machine."},
        {"-L  Selects the level of detail to be displayed."},
        {"-e  Displays energy coefficients of the cluster."},
        {"-p  Displays information about the energy consumption of the cluster."},
        {"-f category_list", "", "Specifies that a short listing consisting of fields specified in",
         "category list be generated for each machine for which status is",
         "requested. Each category that you specify must be preceded by",
         "a percent sign. This flag allows you to create a customized",
         "version of the standard qvrstatus listing. The category list is a",
         "blank delimited list and can be any combinations and permutations", "of the following categories:", "",
         "%%n     Machine Name", "%%sca   Schedd Availability", "%%sta   Startd Availability",
         "%%scs   State of the schedd daemon", "%%sts   State of the startd daemon",
         "%%inq   Number of jobs in the queue that are", "scheduled from this machine",
         "%%act   Number of jobs that the schedd has dispatched", "%%l     Berkeley one-minute load average",
         "%%i     Number of seconds since keyboard or mouse", "activity was detected",
         "%%o     OpSys. Operating System", "%%a     Arch. Hardware Architecture",
         "%%v     Free virtual memory. Available swap space",
         "%%d     Available disk space in Quarvel execute directory", "%%m     Physical memory",
         "%%cpu   Number of CPUs on this machine", "%%cm    CustomMetric"},
        {"-r category_list", "", "Specifies that a short raw listing consisting of fields",
         "specified in category list be generated for each machine for which",
         "status is requested. The supported categories of -r option are the",
         "same as those associated with the -f option."},
        {"hostlist", "", "Is a blank-delimited list of machine names."},
        {"NOTE: -e is mutually exclusive from all the other options."},
        {"NOTE: -l, -f, -r, -R, -M options are mutually exclusive."},
        {"NOTE: -L is mutually exclusive from -R, -F, -M, -a, -C, -P, -f, -r options."},
    };
    const std::string indent(16, ' ');
    std::string text =
        "%1$s: Usage: qvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-e] [-p] [-f category_list] [-r "
        "category_list] [-h hostlist | hostlist] [-L {cluster | machine_group | machine}]\n\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += "\n";
        for (const char* line : entries[i]) {
            if (line[0] != '\0') text += indent + line;
            text += "\n";
        }
    }
    text += "\n";
    return text;
}

void printHelp() { dprintfx(CmdMsg::PlainFlags, helpText().c_str(), MyName); }

// Reports the option being read and the ones it refuses, then ends through usage(1). The option
// cases set their own format and flags straight after the check, so they rely on this not
// returning.
[[noreturn]] void flagIncompatibility(const char* option, const char* others) {
    dprintfx(CmdMsg::Flags, M::Incompatible.set, M::Incompatible.number, M::Incompatible.text, MyName, option,
             others);
    usage(1);
}

// s.hosts owns its list, so the former one is released and a later -h replaces earlier hosts
// instead of adding to them. GetHosts works on a copy of the pointer; the caller still has to pass
// its own to freelist.
void setHosts(QvrstatusSettings& s, char** words) {
    char** cur = words;
    char** hosts = GetHosts(&cur, 0);
    FreeStrings(s.hosts);
    s.hosts = hosts;
}

// -f and -r: the categories of the option's words.
void readCategories(QvrstatusSettings& s, QvGetOpt& opts, DisplayFormat format) {
    s.format_mask = 0;
    char** words = opts.list();
    if (words != nullptr) {
        int n = 0;
        while (words[n] != nullptr) ++n;
        // The buffer has one zeroed entry for each word and one more, so five words give six;
        // GetUserFormatList must write no more than that.
        s.format_list.assign(n + 1, 0);
        int count = 0;
        char** cur = words;
        const int rc = GetUserFormatList(&cur, s.format_list.data(), &count);
        // Cut to the count reported, because the listing calls later pass format_list.size() as
        // the number of categories.
        s.format_list.resize(count);
        opts.freelist(&words);
        if (rc == -1) usage(1);
        for (int bit : s.format_list)
            if (bit > 0) s.format_mask |= bit;
    }
    s.format = format;
    // One test covers an option without words, a count of zero and a list with no positive entry,
    // since the mask stayed 0 in each.
    if (s.format_mask == 0) {
        dprintfx(CmdMsg::Flags, M::BadCategory.set, M::BadCategory.number, M::BadCategory.text, MyName);
        usage(1);
    }
}

}  // namespace

void usage(int status) {
    printUsage();
    finish(status);
}

void extended_usage() {
    printHelp();
    finish(0);
}

// Reads -L ahead of the second pass, so that s.L is already set when that pass meets an option
// that refuses it: -a -L cluster fails just like -L cluster -a. The callback gives -1 for other
// letters and for a good level, and 1 after reporting a bad one.
int QvrstatusFirstPass(int argc, char** argv, QvrstatusSettings& s) {
    return CmdFrame::firstPass(argc, argv, "?HvL:", printUsage, printHelp, [&s](char c, QvGetOpt& opts) {
        if (c != 'L') return -1;
        char** words = opts.list();
        char** cur = words;
        const int bad = parseQueryLevel(&cur, s.level);
        opts.freelist(&words);
        if (bad != 0) {
            dprintfx(CmdMsg::Flags, M::NoLevel.set, M::NoLevel.number, M::NoLevel.text, MyName);
            return 1;
        }
        s.L = 1;
        // Both supernode levels count machines rather than list them, so they need a format of
        // their own.
        if (s.level == ACROSS_SUPER_LEVEL || s.level == SUPER_LEVEL) s.format = STATUS_SUPER_FORMAT;
        return -1;
    });
}

// Works through the options in command line order. An option tests the flags of those it refuses,
// so the later of two is the one named in the message: -l -d fails at -d, and -d -l fails at -l.
// The cases may set s.level before that test because a failed test ends the process.
void QvrstatusSecondPass(int argc, char** argv, QvrstatusSettings& s) {
    QvGetOpt opts(argc, argv, "DdlaRMr!%f!%h^e^p^WL^T:");
    char c = 0;
    while (opts.next(&c) != -1) {
        switch (c) {
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        case 'd':
            s.level = MACHINE_LEVEL;
            if (s.l || s.a || s.L || s.f || s.r || s.R || s.M || s.h)
                flagIncompatibility("-d", "-l, -a, -f, -r, -M, -R, -h, -L");
            s.format = STATUS_REGION_MGR_FORMAT;
            s.d = 1;
            s.l = s.a = s.f = s.r = s.R = s.M = s.h = 0;
            break;
        // Unlike the other listing options, -l leaves s.level alone and does not test s.L, so a
        // long listing can be made at the cluster or machine group level.
        case 'l':
            if (s.f || s.a || s.r || s.d || s.R || s.M) flagIncompatibility("-l", "-f, -r, -R, -M, -d, -a");
            s.format = STATUS_LONG_FORMAT;
            s.l = 1;
            s.a = s.f = s.r = s.d = s.R = s.M = 0;
            break;
        case 'a':
            s.level = MACHINE_LEVEL;
            if (s.l || s.f || s.L || s.r || s.d || s.R || s.M) flagIncompatibility("-a", "-l, -f, -r, -R, -M, -d, -L");
            s.format = STATUS_ADAPTER_LONG_FORMAT;
            s.a = 1;
            s.l = s.f = s.r = s.d = s.R = s.M = 0;
            break;
        case 'R':
            s.level = MACHINE_LEVEL;
            if (s.l || s.a || s.L || s.f || s.r || s.d || s.M)
                flagIncompatibility("-R", "-f, -r, -l, -a, -M, -d, -L");
            s.format = STATUS_MACH_RES_FORMAT;
            s.R = 1;
            s.l = s.a = s.f = s.r = s.d = s.M = 0;
            break;
        case 'M':
            s.level = MACHINE_LEVEL;
            if (s.l || s.a || s.L || s.f || s.r || s.d) flagIncompatibility("-M", "-f, -r, -l, -a, -d, -L");
            s.format = STATUS_MACH_MCM_FORMAT;
            s.M = 1;
            s.l = s.a = s.f = s.r = s.d = 0;
            break;
        case 'f':
            s.level = MACHINE_LEVEL;
            if (s.l || s.a || s.L || s.r || s.d || s.R || s.M)
                flagIncompatibility("-f", "-r, -l, -a, -R, -M, -d, -L");
            // Does not return without a category, so s.f is set only with a usable list. A second
            // -f is accepted, and its categories replace the first ones.
            readCategories(s, opts, STATUS_USER_F_FORMAT);
            s.f = 1;
            break;
        case 'r':
            s.level = MACHINE_LEVEL;
            if (s.l || s.a || s.L || s.f || s.d || s.R || s.M)
                flagIncompatibility("-r", "-f, -l, -R, -M, -d, -a, -L");
            readCategories(s, opts, STATUS_USER_R_FORMAT);
            s.r = 1;
            break;
        case 'h': {
            if (s.d) flagIncompatibility("-h", "-d");
            // Set even when no name follows: the flag makes -d, -T, -e and -p refuse, and makes
            // later plain words on the command line be skipped.
            s.h = 1;
            char** words = opts.list();
            if (words != nullptr && words[0] != nullptr) setHosts(s, words);
            opts.freelist(&words);
            break;
        }
        // The conflicts of -e and -p are tested after the loop, since -l and the rest do not look
        // at s.e or s.p, and -e -l would otherwise pass.
        case 'e':
            s.level = CLUSTER_LEVEL;
            s.e = 1;
            break;
        case 'p':
            s.level = CLUSTER_LEVEL;
            s.p = 1;
            break;
        case 'T': {
            s.level = MACHINE_LEVEL;
            if (s.l || s.a || s.L || s.f || s.r || s.R || s.M || s.h)
                flagIncompatibility("-T", "-P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L");
            T_option = 1;
            const string word = opts.value();
            if (word.empty()) {
                dprintfx(CmdMsg::Flags, M::NoTopologyGroup.set, M::NoTopologyGroup.number, M::NoTopologyGroup.text,
                         MyName);
                finish(1);
            }
            s.topology_group = word.data();
            break;
        }
        case 'L': break;
        // Words that belong to no option are taken as host names. With -h already read they are
        // ignored; a second group after hosts have been set ends in usage(1).
        case '@': {
            if (s.h) break;
            if (s.hosts != nullptr) usage(1);
            char** words = opts.list();
            if (words != nullptr) setHosts(s, words);
            opts.freelist(&words);
            break;
        }
        default: usage(1);
        }
    }
    // The short listing has no branch for the two supernode levels and would print nothing, so a
    // short format left at such a level is changed here.
    if ((s.level == ACROSS_SUPER_LEVEL || s.level == SUPER_LEVEL) && s.format == STATUS_SHORT_FORMAT)
        s.format = STATUS_SUPER_FORMAT;
    // -D and -W are left out, so they may go with -e or -p. When both -e and -p are given, the
    // test under s.e comes first and the message names -e.
    const bool others = s.a || s.l || s.L || s.f || s.r || s.d || s.R || s.M || s.h || T_option || s.hosts != nullptr;
    if (s.e) {
        if (others || s.p) flagIncompatibility("-e", "-T, -M, -R, -a, -d, -f, -h, -l, -r, -L");
    } else if (s.p) {
        if (others) flagIncompatibility("-p", "-T, -M, -R, -a, -d, -f, -h, -l, -r, -L");
    }
}
