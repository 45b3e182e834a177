/*
 * Passes the arguments to qvrctl_main and exits with its result.
 */
#include "commands/qvrctl/Qvrctl.h"

int main(int argc, char** argv) { return qvrctl_main(argc, argv); }
