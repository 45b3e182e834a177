#include "startd/Startd.h"

int main(int argc, char** argv) {
    int rc;
    {
        Startd startd(1);
        rc = startd.main(argc, argv);
    }
    return rc;
}
