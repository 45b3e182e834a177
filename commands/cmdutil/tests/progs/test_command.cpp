// A command on the frame for the frame's tests: it starts as every command
// does, opens the library, names the resource manager it would ask and
// ends as every command does.
#include "commands/cmdutil/CmdFrame.h"
#include "util/dprintf.h"

namespace {

void usage() { dprintfx(D_ALWAYS, "Usage: %s [-?] [-H] [-v] [-x] [-z value]\n", MyName); }
void help() { dprintfx(D_ALWAYS, "%s: a command for the frame's tests.\n", MyName); }

}  // namespace

int main(int argc, char** argv) {
    int rc = CmdFrame::start(argc, argv, "qvtestcmd");
    if (rc >= 0) return rc;
    rc = CmdFrame::firstPass(argc, argv, "?Hv", usage, help, nullptr);
    if (rc >= 0) return CmdFrame::end(rc);
    rc = CmdFrame::initLibrary(true);
    if (rc >= 0) return CmdFrame::end(rc);

    // The second pass: its letters, and the resource manager it would ask.
    QvGetOpt opts(argc, argv, "?Hvxz:");
    char c = 0;
    while (opts.next(&c) != -1) {
        if (c == 'x') dprintfx(D_ALWAYS, "%s: option x\n", MyName);
        else if (c == 'z') dprintfx(D_ALWAYS, "%s: option z %s\n", MyName, opts.value().data());
        else if (c == '?') dprintfx(D_ALWAYS, "%s: unknown option\n", MyName);
    }
    dprintfx(D_ALWAYS, "%s: resource manager %s\n", MyName, activeResd);
    return CmdFrame::end(0);
}
