/*
 * Holds the texts of the command in two groups: catalogued messages with a set and number, and
 * plain format strings that are printed without a catalog lookup. The command and its tests read
 * the same constants, so a changed text changes both.
 */
#pragma once
// The messages of qvrchgmstat: catalog set, number and the default text
// every call passes. The catalog (lib/util/quarv.msg) holds the same texts; a
// test checks them against these.
#include "commands/cmdutil/CmdMessages.h"

namespace QvrchgmstatMsg {

using CmdMsg::Catalogued;

constexpr Catalogued NoHostList{
    14, 319, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n"};
constexpr Catalogued BadHostList{
    14, 324, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n"};

// The list the catalog test walks. A catalogued message added for this command must be entered
// here too, or its text goes unchecked.
constexpr Catalogued All[] = {NoHostList, BadHostList, CmdMsg::NoConfiguration, CmdMsg::ReceiveError,
                              CmdMsg::NotAscii};

constexpr const char* Usage = "%1$s: Usage: qvrchgmstat -? | -H | -v | -h hostlist -m { suspend | resume } \n";
// Passed as the format itself, so a literal percent sign added here would have to be doubled.
constexpr const char* Help =
    "                Options:\n\n"
    "                -?  Provides a short usage message.\n\n"
    "                -H  Provides extended help information.\n\n"
    "                -v  Outputs the name of the command, release number, service level,\n"
    "                    service level date, and operating system used to build the command.\n\n"
    "                -h  hostlist\n"
    "                Is a blank-delimited list of machines.\n\n"
    "                -m { suspend | resume }\n"
    "                Is the power mode which is to be changed.\n\n";
// The second %s takes "resumed" or "suspended", while Failed below takes the bare verb.
constexpr const char* Succeeded = "%s: The following nodes were successfully %s:\n\n";
constexpr const char* Failed = "%s: The following nodes failed to %s:\n\n";
constexpr const char* SucceededHost = "    %s\n";
constexpr const char* FailedHost = "    %s : %s\n";

}  // namespace QvrchgmstatMsg
