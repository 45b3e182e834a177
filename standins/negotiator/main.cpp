/*
 * Runs the daemon; the inner block destroys it before main returns its code.
 */
#include "Negotiator.h"

int main(int argc, char** argv) {
    int rc;
    {
        Negotiator negotiator;
        rc = negotiator.main(argc, argv);
    }
    return rc;
}
