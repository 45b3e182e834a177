/*
 * Pairs each message's catalog set and number with a default text, which the command prints
 * through its say helper.
 */
#pragma once
// The catalogued messages of qvrmovespool: its usage and help pieces and its
// lines.
#include "commands/qvrclusterauth/UsagePieces.h"

namespace QvrmovespoolMsg {

namespace U = UsagePieces;
using CmdMsg::Catalogued;

// The command name is argument 1 and the error text argument 2; numbered places let a translation
// reorder them.
constexpr Catalogued GetcwdFailed{2, 58, "%1$s: 2512-090 The getcwd function failed with error %2$s.\n"};
constexpr Catalogued Moving{60, 1, "The job spool records in %1$s are being moved to %2$s.\n"};
constexpr Catalogued Complete{60, 3, "The transfer is complete.\n"};
constexpr Catalogued NotTransferred{60, 4, "The records for job %1$s were not transferred.\n"};

// A new message must be entered here too, since the catalog test checks this list.
constexpr Catalogued All[] = {U::UsageName, U::Open,      U::Close,    U::BraceOpen, U::BraceClose, U::H,
                              U::Bar,       U::Q,         U::V,        U::Options,   U::HelpH,      U::HelpQ,
                              U::HelpV,     U::D,         U::Hh,       U::Hostname,  U::Directory,  U::HelpD,
                              U::HelpHost,  GetcwdFailed, Moving,      Complete,     NotTransferred, CmdMsg::NotAscii};

}  // namespace QvrmovespoolMsg
