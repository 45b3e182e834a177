#pragma once
// The messages of qvspawn: catalog set, number and the default text every
// call passes. The catalog (lib/util/quarv.msg) holds the same texts; a test
// checks them against these.
#include "commands/cmdutil/CmdMessages.h"

namespace QvspawnMsg {

using CmdMsg::Catalogued;

constexpr Catalogued CommError{
    21, 58, "%1$s: 2512-942 A communication error occurred while trying to connect to Quarv_startd on %2$s.\n"};
constexpr Catalogued AllStarted{21, 59, "%1$s: 2512-943 All tasks have already started on %2$s.\n"};
constexpr Catalogued NoStep{21, 60, "%1$s: 2512-944 The step to start was not found on %2$s.\n"};
constexpr Catalogued StepEnded{21, 61, "%1$s: 2512-945 The step running on %2$s has already terminated.\n"};
constexpr Catalogued NoDevNull{
    30, 118, "%1$s: 2539-489 Unable to open /dev/null (errno = %2$d) to re-direct stdin. Continuing.\n"};

constexpr Catalogued All[] = {CommError, AllStarted, NoStep, StepEnded, NoDevNull};

constexpr const char* BadName =
    "%s: Binary is named incorrectly. It must be qvspawn or qvspawn.stdio.  Cannot continue!\n";
constexpr const char* NotEnough = "%s: Not enough arguments specified.  Cannot continue!\n";
constexpr const char* NoStepId = "%s: QUARV_STEP_ID is not set! Cannot continue!\n";
constexpr const char* BadArguments = "%s: Error processing arguments.  Cannot continue!\n";
// Ours: the command text has room for 8,191 characters.
constexpr const char* TooLong = "%s: The command is longer than 8191 characters.  Cannot continue!\n";

}  // namespace QvspawnMsg
