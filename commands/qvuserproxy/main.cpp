/*
 * Passes the command line to qvuserproxy_main and exits with its result.
 */
#include "commands/qvuserproxy/QvUserProxy.h"

int main(int argc, char** argv) { return qvuserproxy_main(argc, argv); }
