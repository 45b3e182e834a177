#pragma once
// The catalogued messages of qvrclusterauth: its usage and help pieces.
#include "commands/qvrclusterauth/UsagePieces.h"

namespace QvrclusterauthMsg {

namespace U = UsagePieces;

constexpr CmdMsg::Catalogued All[] = {U::UsageName, U::BraceOpen, U::BraceClose, U::H,     U::Bar,   U::Q,
                                      U::V,         U::Options,   U::HelpH,      U::HelpQ, U::HelpV, U::K,
                                      U::HelpK,     CmdMsg::NotAscii};

}  // namespace QvrclusterauthMsg
