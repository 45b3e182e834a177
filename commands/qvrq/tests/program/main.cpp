// qvrq's program tests: the command runs as a child with a configuration of
// the test's, in UTC and the C locale; the test process and the daemons it
// starts share one cluster secret, so qvrq (root with the secret) speaks as
// a daemon and the test's peers answer it.
#include <cstdlib>
#include <ctime>

#include "fwork/testing/SharedSecretTestMain.h"

int main(int argc, char** argv) {
    setenv("TZ", "UTC", 1);
    setenv("LANG", "C", 1);
    tzset();
    return runTestsWithSharedSecret(argc, argv, "qvrq-program");
}
