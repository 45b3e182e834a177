#include "fwork/testing/SharedSecretTestMain.h"

// The test process submits and speaks to the daemons with their secret.
int main(int argc, char** argv) { return runTestsWithSharedSecret(argc, argv, "e2e"); }
