// A sweep's session: the temporary store with its queues, the gateway when WendmarkRemote
// takes part, and the runs of sender and receiver pairs on them.
#pragma once

#include <string>

#include "sweep/child.h"
#include "sweep/sweep.h"

namespace sweep {

class Session {
public:
    explicit Session(const SweepOptions &options) : options_(options) {}
    ~Session();  // stops the gateway and removes the temporary directory
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /// Makes the temporary store and its three queues, and starts the gateway if needed.
    bool Open(std::string *error);

    /// One run of a point: a receiver and a sender of `perThread` messages per thread. An
    /// `expectedSeconds` of 0 means not known yet (the limits are then generous). On failure
    /// the run's output is copied to OUT/failed/ under `label` and *error says so.
    bool RunPair(const Point &point, uint32_t perThread, double expectedSeconds, const std::string &label,
                 RunFigures *figures, std::string *error);

private:
    std::string ProgramPath(const char *name) const;
    bool StartGateway(std::string *error);
    bool Tool(const std::vector<std::string> &argv, const std::string &inPath, std::string *out, std::string *error);
    std::vector<std::string> Command(const ProgramInfo &program, bool sending, const Point &point,
                                     uint32_t perThread) const;
    std::string KeepFailed(const std::string &label) const;

    const SweepOptions &options_;
    std::string binDir_;
    std::string work_;  // the temporary directory
    Environment env_;   // what every child gets on top of this process's environment
    Child gateway_;
};

/// Reads one results-file line; false when it is not the JSON of a run.
bool ParseResultsLine(const std::string &line, SideFigures *figures);

}  // namespace sweep
