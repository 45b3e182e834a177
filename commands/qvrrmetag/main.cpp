/*
 * Passes the process arguments to qvrrmetag_main and exits with its result.
 */
#include "commands/qvrrmetag/Qvrrmetag.h"

int main(int argc, char** argv) { return qvrrmetag_main(argc, argv); }
