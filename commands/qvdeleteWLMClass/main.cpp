/*
 * Hands the command line to qvdeleteWLMClass_main and returns its exit code.
 */
#include "commands/qvdeleteWLMClass/QvdeleteWLMClass.h"

int main(int argc, char** argv) { return qvdeleteWLMClass_main(argc, argv); }
