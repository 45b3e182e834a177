// Quarv_schedd with a spool that fails as QV_TEST_SPOOL_FAULT says:
// "create" (the queues cannot be made) or "read" (they cannot be read: none
// was opened, and the schedd's own reading finds that out).
#include <cstdlib>
#include <cstring>

#include "schedd/RkDaemon.h"

namespace {

class FailingSpoolSchedd : public RkDaemon {
public:
    FailingSpoolSchedd() : RkDaemon(1) {}
    int createSpoolQueues(string& error) override {
        if (is("read")) return 0;
        if (!is("create")) return RkDaemon::createSpoolQueues(error);
        error = "The job queue cannot be created.\n";
        return 1;
    }

private:
    static bool is(const char* what) {
        const char* v = std::getenv("QV_TEST_SPOOL_FAULT");
        return v != nullptr && std::strcmp(v, what) == 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    int rc;
    {
        FailingSpoolSchedd schedd;
        rc = schedd.main(argc, argv);
    }
    return rc;
}
