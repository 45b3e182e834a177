/*
 * Hands the command line to qvracctmrg_main and returns its exit code.
 */
#include "commands/qvracctmrg/Qvracctmrg.h"

int main(int argc, char** argv) { return qvracctmrg_main(argc, argv); }
