/*
 * Hands the process arguments to qvrchgmstat_main() and returns its result as the exit status.
 */
#include "commands/qvrchgmstat/Qvrchgmstat.h"

int main(int argc, char** argv) { return qvrchgmstat_main(argc, argv); }
