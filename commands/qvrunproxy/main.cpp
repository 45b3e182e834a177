/*
 * Hands the arguments to qvrunproxy_main and returns its exit code.
 */
#include "commands/qvrunproxy/Qvrunproxy.h"

int main(int argc, char** argv) { return qvrunproxy_main(argc, argv); }
