/*
 * Deletes one WLM class named by the first argument and turns the WLM layer's result into the exit
 * code. A printer to standard error is installed first and takes the messages; every return goes
 * through done, which flushes standard error and removes that printer again. The name is checked
 * before wlm_initialize, so a refused one never reaches the layer.
 */
#include "commands/qvdeleteWLMClass/QvdeleteWLMClass.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToStderr.h"
#include "util/VersionLine.h"
#include "util/dprintf.h"
#include "wlm/wlm.h"

namespace {

constexpr const char* Name = "qvdeleteWLMClass";
constexpr const char* Usage = "Usage: %s class\n";
constexpr const char* BadClass = "%s: The class name \"%s\" is not a plain name.\n";

// Two dots are refused anywhere in the name, so "a..b" fails as well as "..".
bool plainName(const char* n) {
    return n[0] != '\0' && std::strchr(n, '/') == nullptr && std::strstr(n, "..") == nullptr;
}

}  // namespace

int qvdeleteWLMClass_main(int argc, char** argv) {
    wlm_args record;
    std::memset(&record, 0, sizeof record);
    auto* err = new Printer(new PrinterToStderr, D_ALWAYS);
    err->catalog("quarv.cat", Name, 0);
    Printer::setDefPrinter(err);
    const auto done = [](int rc) {
        std::fflush(stderr);
        Printer::setDefPrinter(nullptr);
        return rc;
    };
    for (int i = 0; i < argc; ++i) dprintfx(D_FULLDEBUG, "%s: Argument %d = %s.\n", Name, i, argv[i]);
    // Looked for before the other checks, so "job1 -v" prints the version and deletes nothing.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-v", 2) == 0) {
            Printer::setDefPrinter(nullptr);
            VersionLine::print(Name);
            return done(0);
        }
    if (argc < 2) {
        dprintfx(D_ALWAYS, Usage, Name);
        return done(1);
    }
    if (!plainName(argv[1])) {
        dprintfx(D_ALWAYS, BadClass, Name, argv[1]);
        return done(1);
    }
    int rc = wlm_initialize(WLM_VERSION);
    // WLM_INITIALIZED means an earlier call in this process did the work, so the deletion can go
    // on.
    if (rc != WLM_OK && rc != WLM_INITIALIZED) {
        dprintfx(D_ALWAYS, "WLM(setup_wlm): wlm_initialize failed rc= %d.\n", rc);
        return done(rc);
    }
    dprintfx(D_FULLDEBUG, "WLM(setup_wlm): wlm_initialize succeeded rc= %d.\n", rc);
    record.versflags = WLM_VERSION;
    // For job1 this gives "QUARV/job1"; fields not set here stay 0 from the memset.
    std::snprintf(record.wlm_class.name, sizeof record.wlm_class.name, "%s/%s", WLM_ROOT, argv[1]);
    rc = wlm_delete_class(&record);
    if (rc != 0)
        dprintfx(D_ALWAYS, "WLM(deleteWLMClass): wlm_delete_class failed for class %s, rc = %d, errno = %d.\n",
                 record.wlm_class.name, rc, errno);
    else
        // Shown by the printer's mask too: the startd logs what the helper says.
        dprintfx(D_ALWAYS | D_FULLDEBUG, "WLM(deleteWLMClass): wlm_delete_class succeeded for class %s, rc = %d.\n",
                 record.wlm_class.name, rc);
    return done(rc);
}
