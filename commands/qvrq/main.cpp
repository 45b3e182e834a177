/*
 * Hands the command line to qvrq_main and returns its result as the exit status.
 */
#include "commands/qvrq/QvrqMain.h"

int main(int argc, char** argv) { return qvrq_main(argc, argv); }
