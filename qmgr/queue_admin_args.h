// The command line of wendmark-queues, read by one rule for the local store and for a broker.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

/// An option that takes a value: "NAME VALUE", and "NAME=VALUE" where inlineValue says so.
struct QueueAdminOption {
    const char *name;
    const char *missingValue;  // the usage problem when NAME ends the command line
    bool inlineValue;
    const char **value;  // the value given, left as it was when the option is not
};

/// What a command line may hold besides its options: --version (else an unknown option), and
/// names that start with '-' after the command (the statuses of explain can be negative).
struct QueueAdminRules {
    const QueueAdminOption *options;
    size_t optionCount;
    bool takesVersion;
    bool dashedNamesAfterCommand;
};

enum class QueueAdminRead { COMMAND, HELP, VERSION, USAGE };

struct QueueAdminArgs {
    std::string command;
    std::vector<const char *> names;
    std::string problem;  // with USAGE: what is wrong, for the line before the usage text
};

/// Reads argv (argv[0] the program's name) from left to right: --help or -h, and --version
/// where taken, stop the reading at once; the first word that is no option is the command,
/// the words after it its names. Returns COMMAND once a command is found, HELP or VERSION when
/// asked for, USAGE with args.problem for an unknown option, an option without its value or
/// no command at all.
QueueAdminRead ReadQueueAdminArgs(int argc, char **argv, const QueueAdminRules &rules, QueueAdminArgs &args);
