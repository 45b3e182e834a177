// Quarv_configurator: set-user-id root.
#include <unistd.h>

#include <cstdio>

#include "config/QvConfigSource.h"
#include "configurator/Configurator.h"
#include "util/HolvikErrorLog.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"

int main(int argc, char** argv) {
    // An effective user other than root can still pass here if seteuid(0) succeeds, as it does
    // when the saved set-user-id is root.
    if (geteuid() != 0 && seteuid(0) != 0) {
        // Nothing privileged happens on this path: the record is written
        // with the caller's own rights, wherever the caller's root points.
        if (HolvikErrorLogFile::path().empty())
            HolvikErrorLogFile::setPath(SysRoot::path("/var/log/quarvel/HolvikErrorLog"));
        dprintfx(D_ALWAYS | D_DISPLAY, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                 "Quarv_configurator");
        HolvikErrorLog(HOLVIK_CONFIG_ERROR, "%s owner must be root, and set-user-id bit set. Exiting.",
                       argc > 0 ? argv[0] : "Quarv_configurator");
        return 1;
    }
    // Comes before the Configurator is built, so its constructor and the option parsing already
    // run with the reduced environment.
    Configurator::dropUntrustedEnvironment();
    QvConfigSource::setConfiguratorProcess();
    int rc = 0;
    {
        Configurator c;
        rc = c.main(argc, argv);
        // Asked only after main has parsed the options, since they decide whether an administrator
        // is needed. A refusal sets rc to 1 and no mode runs.
        if (rc == 0 && c.needsAdministrator() && !Configurator::callerMayAdminister()) {
            dprintfx(D_ALWAYS | D_DISPLAY,
                     "%s: The -d, -u and -s options may be used only by root or a Quarvel administrator.\n",
                     c.programName().data());
            rc = 1;
        } else if (rc == 0) {
            switch (c.mode()) {
            case Configurator::MODE_DELETE: rc = c.deleteShm(); break;
            case Configurator::MODE_UPDATE: rc = c.updateShm(); break;
            case Configurator::MODE_REFRESH: rc = c.refreshShm(); break;
            }
        }
    }
    // Stands after the inner block, so that output from the Configurator's destructor is flushed
    // too.
    fflush(nullptr);
    return rc;
}
