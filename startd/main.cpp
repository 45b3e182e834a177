#include "startd/Startd.h"

int main(int argc, char** argv) {
    int rc;
    {
        Startd startd(1);
        // CPU sets a previous startd left behind.
        NetProcess::setEuid(0);
        Startd::deleteCpuSet();
        NetProcess::unsetEuid();
        rc = startd.main(argc, argv);
    }
    return rc;
}
