#include "commands/qvrconfig/Qvrconfig.h"

int main(int argc, char** argv) { return qvrconfig_main(argc, argv); }
