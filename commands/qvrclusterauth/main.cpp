/*
 * Hands the process arguments to qvrclusterauth_main() and returns its result as the exit status.
 */
#include "commands/qvrclusterauth/Qvrclusterauth.h"

int main(int argc, char** argv) { return qvrclusterauth_main(argc, argv); }
