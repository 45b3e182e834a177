/*
 * Holds the message texts qvracctmrg prints, as compile-time records of set, number and default
 * text, together with those it shares through CmdMsg. The command's say passes a record's three
 * parts to dprintfx with the values for the text. The array at the end gathers the records so that
 * a test can compare them with the catalog in one pass.
 */
#pragma once
// The messages of qvracctmrg: catalog set, number and the default text every
// call passes. The catalog (lib/util/quarv.msg) holds the same texts; a test
// checks them against these.
#include "commands/cmdutil/CmdMessages.h"

namespace QvracctmrgMsg {

using CmdMsg::Catalogued;

using CmdMsg::AdminMissing;
// The numbered conversions let a catalog's text use the values in another order than the code
// passes them; %1$s is the program's name in each entry below.
constexpr Catalogued TransmissionFailed{1, 13, "%1$s: 2512-017 Command transmission to Quarv_schedd on host %2$s failed.\n"};
constexpr Catalogued CannotConnect{1, 16, "%1$s: 2512-021 Cannot connect to Quarv_schedd on host %2$s.\n"};
using CmdMsg::NoHostnames;
using CmdMsg::NotAdmin;
// Printed for "-?" with exit code 0 and for a wrong command line with 1.
constexpr Catalogued Usage{3, 1, "%1$s: Usage: qvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n"};
// Neither this result nor EmptyHistory makes the exit code 1.
constexpr Catalogued NoHistory{3, 2, "%1$s: No history file is available on host %2$s.\n"};
constexpr Catalogued EmptyHistory{3, 3, "%1$s: History file has a length of 0 on host %2$s.\n"};
// The file comes before the host here, unlike in the other transfer messages.
constexpr Catalogued NoSpace{
    3, 5, "%1$s: 2512-150 Not enough available filesystem space for %2$s. Transfer from %3$s aborted.\n"};
constexpr Catalogued ReceiveError{3, 6, "%1$s: Error receiving history file from %2$s.\n"};
constexpr Catalogued NoDirectory{
    3, 7, "%1$s: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output directory.\n"};
// The option list has to agree with the getopt string "+H?vRh:d:" and with Usage.
constexpr Catalogued Help{
    3, 8,
    "%1$s: Usage: qvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\nOptions:\n\n -?  Provides a "
    "short usage message.\n\n -H  Provides extended help information.\n\n -v  Outputs the name of the command, "
    "release number, service level,\n     service level date, and operating system used to build the command.\n\n "
    "-R  Collect reservation history rather than job history.\n\n -h  <hostlist>\n\n     Specifies a blank "
    "delimited list of machines from which to collect data.\n     The default is all machines in the Quarvel "
    "cluster.\n\n -d  <directory>\n\n     Specifies the directory to hold the new global history file. If not\n     "
    "specified, the directory specified in the GLOBAL_HISTORY keyword in the\n     configuration file is used.\n\n"
    "qvracctmrg merges individual machine history files together into a single\nhistory file named "
    "globalhist.YYYYMMDDHHmm or, if -R is used,\nreservation_globalhist.YYYYMMDDHHmm. By default, it collects data "
    "from\nall the machines identified in the administration file. To override the\ndefault, specify a machine or a "
    "list of machines using the -h flag.\n\n"};
// The third value is read as a long, so the count passed must be one.
constexpr Catalogued Transferred{3, 9, "%1$s: History transferred successfully from %2$s (%3$ld bytes)\n"};
constexpr Catalogued SecurityGroupMissing{
    8, 34,
    "%1$s: 2512-191 %2$s is enabled for this Quarvel cluster. The %3$s keyword of the configuration file must be "
    "assigned a value.\n"};
constexpr Catalogued SecurityGroupOnly{
    8, 35,
    "%1$s: 2512-193 %2$s is enabled for this Quarvel cluster. Only members of the %3$s group %4$s are permitted to "
    "issue this command.\n"};

// A new entry has to be added here too, or the catalog test does not look at it.
constexpr Catalogued All[] = {AdminMissing, TransmissionFailed, CannotConnect,       NoHostnames,
                              NotAdmin,     Usage,              NoHistory,           EmptyHistory,
                              NoSpace,      ReceiveError,       NoDirectory,         Help,
                              Transferred,  SecurityGroupMissing, SecurityGroupOnly, CmdMsg::NoConfiguration,
                              CmdMsg::NotAscii};

}  // namespace QvracctmrgMsg
