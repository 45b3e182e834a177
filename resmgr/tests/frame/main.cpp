// The frame tests speak to an in-process resource manager as daemons do:
// one cluster secret for the process.
#include "fwork/testing/SharedSecretTestMain.h"

int main(int argc, char** argv) { return runTestsWithSharedSecret(argc, argv, "resmgr-frame"); }
