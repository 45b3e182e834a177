/*
 * Gives each qvrctl message as a compile-time constant, so callers and tests share one text. A
 * Catalogued value joins catalog set, message number and default text, and the list All hands
 * these to the catalog test in one piece. Texts that have no place in the catalog are plain
 * strings and stay out of that list. The program name is the first argument of each text defined
 * here; the arguments after it must match the placeholders in number and type.
 */
#pragma once
// The messages of qvrctl: catalog set, number and the default text every
// call passes. The catalog (lib/util/quarv.msg) holds the same texts; a test
// checks them against these.
#include "commands/cmdutil/CmdMessages.h"

namespace QvrctlMsg {

using CmdMsg::Catalogued;

using CmdMsg::AdminMissing;
using CmdMsg::NoHostnames;
using CmdMsg::NotAdmin;
constexpr Catalogued FileNotFound{1, 27, "%1$s: 2512-034 File %2$s not found.\n"};
// The second argument is the option just read, the third the one it clashes with: "-g -h node2"
// names "-h", then "-g".
constexpr Catalogued NotCompatible{
    1, 32, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n"};
// The rejected word comes before what it was given to: "dumplogs all" fills in "all", then
// "dumplogs".
constexpr Catalogued InvalidInput{1, 33, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n"};
constexpr Catalogued Attempting{8, 2, "%1$s: Attempting to start Quarvel on host %2$s\n"};
constexpr Catalogued Sent{8, 3, "%1$s: Sent %2$s command to host %3$s\n"};
constexpr Catalogued NotInMachineList{8, 5, "%s: Host name %s not in machine list.\n"};
constexpr Catalogued NoMachineList{8, 8, "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n"};
constexpr Catalogued BadKeyword{8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n"};
constexpr Catalogued SendError{8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n"};
constexpr Catalogued NoEventName{8, 12, "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n"};
constexpr Catalogued NoMachineObject{8, 14, "%1$s: 2512-188 Error allocating machine object for %2$s.\n"};
// A macro, because only string literals can be joined at compile time; the long and the short
// usage thus begin with the same line.
#define QVRCTL_USAGE_LINE "%1$s: Usage: qvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
constexpr Catalogued Usage{8, 15,
                           QVRCTL_USAGE_LINE
                           "  -?  Prints the short usage.\n"
                           "  -H  Prints this help.\n"
                           "  -v  Prints the version line.\n"
                           "  -q  Quiet: success messages are not printed.\n"
                           "  -g  Every host of the cluster.\n"
                           "  -h  The one host named (default: this host).\n"
                           "  keyword is one of:\n"
                           "      version\n"
                           "      start [drained]\n"
                           "      stop\n"
                           "      recycle\n"
                           "      reconfig\n"
                           "      dumplogs [buffer | locks]\n"
                           "      flush\n"
                           "      suspend\n"
                           "      drain [schedd | startd [<classlist> | allclasses]]\n"
                           "      resume [schedd | startd [<classlist> | allclasses]]\n"
                           "      purge <machinelist>\n"
                           "      capture <eventname>\n"
                           "      ckconfig\n"
                           "      rmshm\n"};
// The second argument is the security mechanism, the third the keyword left empty, as in VKSEC and
// SEC_ADMIN_GROUP.
constexpr Catalogued SecurityGroupMissing{
    8, 34,
    "%1$s: 2512-191 %2$s is enabled for this Quarvel cluster. The %3$s keyword of the configuration file must be "
    "assigned a value.\n"};
constexpr Catalogued SecurityGroupOnly{
    8, 35,
    "%1$s: 2512-193 %2$s is enabled for this Quarvel cluster. Only members of the %3$s group %4$s are permitted to "
    "issue this command.\n"};
// Takes keyword, configured value and the path looked for; the last two are equal when the value
// is a bare path.
constexpr Catalogued RshNotFound{
    28, 182,
    "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not found on the "
    "system.  Please verify that the full path name of the executable is specified.\n"};

// A new Catalogued constant has to be added here as well, or the catalog test does not compare it.
// The three names taken from CmdMsg are listed too.
constexpr Catalogued All[] = {AdminMissing,   NoHostnames,  NotAdmin,        FileNotFound, NotCompatible,
                              InvalidInput,   Attempting,   Sent,            NotInMachineList, NoMachineList,
                              BadKeyword,     SendError,    NoEventName,     NoMachineObject,  Usage,
                              SecurityGroupMissing, SecurityGroupOnly, RshNotFound};

constexpr const char* ShortUsage = QVRCTL_USAGE_LINE;
#undef QVRCTL_USAGE_LINE

// (8, 6) has two built-in texts; it stays out of the catalog and each
// prints as it stands.
constexpr int NotStartingSet = 8, NotStartingNumber = 6;
constexpr const char* NotStarting = "%s: Not starting Quarvel on %s.\n";
constexpr const char* UnableToReach = "%s: Unable to reach host %s.\n";

// Ours.
constexpr const char* BadHostName = "%1$s: The host name \"%2$s\" holds characters a host name cannot hold.\n";
// The third argument is an int, unlike the strings around it.
constexpr const char* ChildTimedOut = "%1$s: %2$s did not end within %3$d seconds and was stopped.\n";

}  // namespace QvrctlMsg
