/*
 * Passes the arguments to qvrmovespool_main and returns its exit code.
 */
#include "commands/qvrmovespool/Qvrmovespool.h"

int main(int argc, char** argv) { return qvrmovespool_main(argc, argv); }
