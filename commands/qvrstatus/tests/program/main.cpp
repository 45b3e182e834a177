// qvrstatus's tests run in UTC and the C locale with the built catalog; the
// process and the resource manager program it starts share a cluster secret.
#include <cstdlib>
#include <ctime>

#include "fwork/testing/SharedSecretTestMain.h"
#include "util/Catalog.h"

int main(int argc, char** argv) {
    setenv("TZ", "UTC", 1);
    setenv("LANG", "C", 1);
    tzset();
    Catalog::open();
    return runTestsWithSharedSecret(argc, argv, "qvrstatus");
}
