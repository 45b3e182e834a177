/*
 * Builds usage and help output from small catalog messages, each printed by its own call. Blanks
 * and line breaks belong to the pieces themselves, so the order of the calls alone shapes the
 * text. A command supplies its own options as the middle of usageLine() and prints its own help
 * pieces after helpHead().
 */
#pragma once
// The usage lines and help texts that qvrclusterauth and qvrmovespool print
// from catalog pieces of set 1, one message a piece.
#include <initializer_list>

#include "commands/cmdutil/CmdFrame.h"
#include "commands/cmdutil/CmdMessages.h"
#include "util/dprintf.h"

namespace UsagePieces {

using CmdMsg::Catalogued;

// The only piece with a place for the program name.
constexpr Catalogued UsageName{1, 42, "Usage: %1$s"};
constexpr Catalogued Open{1, 43, " ["};
constexpr Catalogued Close{1, 44, " ]"};
constexpr Catalogued BraceOpen{1, 45, " {"};
constexpr Catalogued BraceClose{1, 46, " }"};
constexpr Catalogued H{1, 47, " -H"};
constexpr Catalogued Bar{1, 48, " |"};
constexpr Catalogued Q{1, 49, " -?"};
constexpr Catalogued V{1, 50, " -v"};
constexpr Catalogued Options{1, 62, "Options:"};
constexpr Catalogued HelpH{1, 63, " -H  Provides extended help information."};
constexpr Catalogued HelpQ{1, 64, " -?  Provides a short usage message."};
constexpr Catalogued D{1, 83, " -d"};
constexpr Catalogued Hh{1, 87, " -h"};
constexpr Catalogued HelpV{1, 120,
                           " -v  Outputs the name of the command, release number, service level,\n     service level "
                           "date, and operating system used to build the command."};
constexpr Catalogued K{1, 131, " -k"};
constexpr Catalogued Hostname{1, 157, " hostname"};
constexpr Catalogued Directory{1, 158, " directory"};
// Starts with its own line breaks, so it can follow an option and its argument directly.
constexpr Catalogued HelpD{1, 159, "\n\n     Specifies a directory name."};
constexpr Catalogued HelpHost{1, 160, "\n\n     Specifies a single hostname."};
// Starts with two blanks because it is printed straight after K: together they read " -k  Creates
// a public and private key".
constexpr Catalogued HelpK{56, 5,
                           "  Creates a public and private key, a security certificate,\n     and a directory for "
                           "authorized keys."};

// MyName is passed with each piece, whether or not its text uses it.
inline void piece(const Catalogued& m) { dprintfx(CmdMsg::Flags, m.set, m.number, m.text, MyName); }

inline void pieces(std::initializer_list<const Catalogued*> list) {
    for (const Catalogued* m : list) piece(*m);
}

// The text goes through "%s", so a percent sign in it is printed as it stands.
inline void plain(const char* text) { dprintfx(CmdMsg::PlainFlags, "%s", text); }

// The usage line: "Usage: <name> {" ... "}" and a newline.
inline void usageLine(std::initializer_list<const Catalogued*> middle) {
    // With K as the middle, the whole line reads "Usage: qvrclusterauth { -? | -H | -v | -k }".
    // The last Bar is printed here, so middle must hold at least one piece and begin without a
    // bar.
    pieces({&UsageName, &BraceOpen, &Q, &Bar, &H, &Bar, &V, &Bar});
    pieces(middle);
    piece(BraceClose);
    plain("\n");
}

// The help's common head after the usage line.
inline void helpHead() {
    plain("\n");
    // Each entry ends with an empty line, so a command's own help pieces can follow at once.
    for (const Catalogued* m : {&Options, &HelpQ, &HelpH, &HelpV}) {
        piece(*m);
        plain("\n\n");
    }
}

}  // namespace UsagePieces
