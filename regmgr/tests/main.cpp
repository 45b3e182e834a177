// The region manager's tests speak to it as daemons do: one cluster secret
// for the process.
#include "fwork/testing/SharedSecretTestMain.h"

int main(int argc, char** argv) { return runTestsWithSharedSecret(argc, argv, "regmgr"); }
