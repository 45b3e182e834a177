/*
 * Passes the command line to qvreinitcmd_main, whose result becomes the process's exit status.
 */
#include "commands/qvreinitcmd/Qvreinitcmd.h"

int main(int argc, char** argv) { return qvreinitcmd_main(argc, argv); }
