#include "commands/qvspawn/Qvspawn.h"

int main(int argc, char** argv) { return qvspawn_main(argc, argv); }
