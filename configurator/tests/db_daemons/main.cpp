/*
 * Passes the command line to runTestsWithSharedSecret, whose result becomes the exit status.
 */
#include "fwork/testing/SharedSecretTestMain.h"

int main(int argc, char** argv) { return runTestsWithSharedSecret(argc, argv, "configurator"); }
