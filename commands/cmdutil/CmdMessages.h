#pragma once
// The frame's messages: catalog set, number and the default text every call
// passes. The catalog (lib/util/quarv.msg) holds the same texts; a test
// checks them against these.
#include <cstdint>

#include "util/DebugFlags.h"

namespace CmdMsg {

struct Catalogued {
    int set;
    int number;
    const char* text;
};

// The flag word of a command's catalogued messages.
constexpr uint64_t Flags = D_CATALOG | D_ALWAYS | D_DISPLAY;
// The flag word of its plain messages.
constexpr uint64_t PlainFlags = D_ALWAYS | D_DISPLAY;

constexpr Catalogued NoMemory{1, 10, "%1$s: 2512-010 Unable to allocate memory.\n"};
constexpr Catalogued NoConfiguration{1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n"};
constexpr Catalogued BadJobStep{
    12, 8,
    "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a Quarvel job or job step.\n"};
constexpr Catalogued TableLine{17, 6, "%1$s\n"};
constexpr Catalogued NotAscii{
    17, 90,
    "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. Exiting.\n"};
constexpr Catalogued ReceiveError{
    17, 113, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n"};

// The administrative commands' own checks.
constexpr Catalogued AdminMissing{
    1, 8, "%1$s: 2512-007 QUARV_ADMIN not specified in configuration file!\nNo administrator commands are permitted.\n"};
constexpr Catalogued NoHostnames{1, 18, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n"};
constexpr Catalogued NotAdmin{1, 19, "%1$s: 2512-025 Only the Quarvel administrator is permitted to issue this command.\n"};
constexpr Catalogued All[] = {NoMemory,     NoConfiguration, BadJobStep, TableLine, NotAscii, ReceiveError,
                              AdminMissing, NoHostnames,     NotAdmin};

constexpr const char* NoResourceManager = "%1$s: The resource manager is not defined in the Quarvel configuration file.\n";

}  // namespace CmdMsg
