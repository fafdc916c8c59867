// The queue administration command (compact, create, delete, list, purge, show) of wendmark-queues.
#pragma once

#include <cstdio>

/// Runs one administration command line (argv[0] is the program name) against the store of
/// --dir DIR, else the default store directory. Writes results to out and errors to err.
/// Returns the exit status: 0 done, 1 a queue was unknown, already there, badly named or in
/// use (the other names are still handled), 2 a bad command line, 3 the store failed.
int QueueAdminMain(int argc, char **argv, FILE *out, FILE *err);
