/*
 * Passes the process arguments to qvrqetag_main and exits with its result.
 */
#include "commands/qvrqetag/Qvrqetag.h"

int main(int argc, char** argv) { return qvrqetag_main(argc, argv); }
