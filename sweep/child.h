// The sweep's child processes: started with an environment of their own, standard output and
// standard error into files, waited for with a time limit.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace sweep {

using Environment = std::map<std::string, std::string>;

/// This process's environment with `changes` applied (an empty value removes a variable).
Environment EnvironmentWith(const Environment &changes);

class Child {
public:
    /// Starts argv[0] with standard input from `inPath` (empty: /dev/null). False with
    /// *error when it cannot be started.
    bool Start(const std::vector<std::string> &argv, const Environment &env, const std::string &outPath,
               const std::string &errPath, std::string *error, const std::string &inPath = "");
    /// Waits up to `seconds`; kills it past that. Returns the exit status (128 + signal when
    /// killed by one); *timedOut when the limit ended it.
    int Wait(double seconds, bool *timedOut);
    void Signal(int signal);
    bool running() const { return pid_ > 0; }
    ~Child();

private:
    pid_t pid_ = -1;
};

/// "'a' 'b c'" for messages: the command as a shell would take it.
std::string CommandText(const std::vector<std::string> &argv);

/// Set by SIGINT or SIGTERM: waits end early, the sweep cleans up and stops.
bool Interrupted();
void CatchInterrupts();

}  // namespace sweep
