/*
 * Hands the command line to qvcheckpriv_main and returns its exit code.
 */
#include "commands/qvcheckpriv/Qvcheckpriv.h"

int main(int argc, char** argv) { return qvcheckpriv_main(argc, argv); }
