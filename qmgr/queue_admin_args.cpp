// The command line of wendmark-queues: options, the command and its names.
#include "qmgr/queue_admin_args.h"

#include <cstring>

namespace {

// The option named by arg (exactly, or as NAME=VALUE where it takes that form), else nullptr;
// inlineValue then points at VALUE, or is nullptr when the value is the next word.
const QueueAdminOption *FindOption(const QueueAdminRules &rules, const char *arg, const char *&inlineValue) {
    for (size_t i = 0; i < rules.optionCount; ++i) {
        const QueueAdminOption &option = rules.options[i];
        const size_t length = std::strlen(option.name);
        inlineValue = nullptr;
        if (std::strcmp(arg, option.name) == 0) return &option;
        if (option.inlineValue && std::strncmp(arg, option.name, length) == 0 && arg[length] == '=') {
            inlineValue = arg + length + 1;
            return &option;
        }
    }
    return nullptr;
}

bool IsHelp(const char *arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

QueueAdminRead Refuse(QueueAdminArgs &args, std::string problem) {
    args.problem = std::move(problem);
    return QueueAdminRead::USAGE;
}

}  // namespace

QueueAdminRead ReadQueueAdminArgs(int argc, char **argv, const QueueAdminRules &rules, QueueAdminArgs &args) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (IsHelp(arg)) return QueueAdminRead::HELP;
        if (rules.takesVersion && std::strcmp(arg, "--version") == 0) return QueueAdminRead::VERSION;
        const char *inlineValue = nullptr;
        const QueueAdminOption *option = FindOption(rules, arg, inlineValue);
        if (option != nullptr && inlineValue != nullptr) {
            *option->value = inlineValue;
        } else if (option != nullptr) {
            if (++i == argc) return Refuse(args, option->missingValue);
            *option->value = argv[i];
        } else if (arg[0] == '-' && (args.command.empty() || !rules.dashedNamesAfterCommand)) {
            return Refuse(args, std::string("unknown option ") + arg);
        } else if (args.command.empty()) {
            args.command = arg;
        } else {
            args.names.push_back(arg);
        }
    }
    if (args.command.empty()) return Refuse(args, "no command given");
    return QueueAdminRead::COMMAND;
}
