#include "standins/daemon/FakeDaemon.h"

int main(int argc, char** argv) {
    FakeDaemon d;
    return d.main(argc, argv);
}
