#include "schedd/RkDaemon.h"

int main(int argc, char** argv) {
    int rc;
    {
        RkDaemon schedd(1);
        rc = schedd.main(argc, argv);
    }
    return rc;
}
