/*
 * Hands the command line to KarvexMain and returns its exit status.
 */
#include "app/karvex.h"

int main(int argc, char** argv) { return KarvexMain(argc, argv); }
