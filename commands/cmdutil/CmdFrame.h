#pragma once
// How every command starts and ends.
//
//   int main(int argc, char** argv) {
//       if (int rc = CmdFrame::start(argc, argv, "qvrxyz"); rc >= 0) return rc;
//       if (int rc = CmdFrame::firstPass(argc, argv, "?Hv", usage, help, nullptr); rc >= 0)
//           return CmdFrame::end(rc);
//       if (int rc = CmdFrame::initLibrary(true); rc >= 0) return CmdFrame::end(rc);
//       ... the command's own work ...
//       return CmdFrame::end(result);
//   }
//
// The process-wide state of the frame lives here, where the library and
// the command both see it.
#include <functional>

#include "api/common/QvGetOpt.h"

class Printer;
class QvPrinter;
class ResourceManagerApiProcess;

extern const char* MyName;
extern int Cmd_Debug;
extern Printer* null_printer;
extern QvPrinter* stdout_printer;
extern QvPrinter* stderr_printer;
// The catalog handle of the last printer made (0 open, -1 default texts).
extern int catd;
extern void* resmgr_handle;
extern ResourceManagerApiProcess* api_process;
// The resource manager host the command talks to (malloc'd; null until set).
extern char* activeResd;

namespace CmdFrame {

// Names the program, makes the printers (a null printer on "/dev/null"
// unless with_null_printer is false, the standard-output printer, which
// becomes the default, and the standard-error printer), each opening
// the catalog (QV_CATALOG, else "quarv.cat") and holding one reference, and
// checks the arguments for characters outside printable ASCII (2512-297).
// -1 to go on, else the exit code (1), the printers already released.
int start(int argc, char** argv, const char* name, bool with_null_printer = true,
          const char* catalog = "quarv.cat");

// The first option pass: "-?" prints the usage, "-H" the extended help and
// "-v" the version line, each through the standard-output printer made the
// default, and gives 0. Other letters of optlist go to own (which gives -1
// to go on, or an exit code); letters it does not know are left to the
// second pass, together with the rest of their word. -1 when the command
// goes on.
int firstPass(int argc, char** argv, const char* optlist, const std::function<void()>& usage,
              const std::function<void()>& help, const std::function<int(char, QvGetOpt&)>& own);

// Opens the library (qvr_init_resmgr 410; its explanation, exit 1), takes
// api_process, checks the configuration (2512-023, exit 1) and, when
// needs_resmgr, the local cluster's first resource manager (exit 1 when
// there is none), which activeResd then copies. -1 to go on, else the exit
// code.
int initLibrary(bool needs_resmgr);

// The standard-output printer keeps its lines in the stream's buffer
// instead of writing each at once (a listing of thousands of lines is then a
// few writes); end() and the process's exit write what is left. For
// commands that start no other program.
void bufferStandardOutput();

// Releases the handle, removes the default printer and releases the
// printers' references, in that order; returns rc.
int end(int rc);

}  // namespace CmdFrame
