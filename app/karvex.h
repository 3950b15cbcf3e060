// The program entry: parses and validates the command line, prints the
// banner and hands the run options to the run sequence.
#pragma once

// Returns the process exit status: 0 on success and after -h or -V; 1 when a
// root or the map is missing, -C is not 0 or 1, or the target already holds a
// database; -1 for any other failure (parse errors included).
int KarvexMain(int argc, char** argv);
