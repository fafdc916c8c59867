// The figures' process tests: a fresh store with the benchmark and sync queues, a gateway on
// a free loopback port for WendmarkRemote, and the programs' names for those queues.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/gateway_process.h"
#include "tests/support/process.h"

namespace figures {

using Env = std::map<std::string, std::string>;
using testsupport::BinPath;
using testsupport::ProcessResult;

/// How a program names the store queues WM\q, WM\ss and WM\rs.
struct Program {
    const char *name;
    const char *queue;
    const char *sendSync;
    const char *receiveSync;
};
const Program kNative = {"WendmarkNative", "WM\\q", "WM\\ss", "WM\\rs"};
const Program kMqi = {"WendmarkMqi", "QM\\WM\\q", "WM\\ss", "WM\\rs"};
const Program kRemote = {"WendmarkRemote", "WM\\q", "WM\\ss", "WM\\rs"};

/// A store of its own with the three queues, and a gateway over it for WendmarkRemote.
class FiguresTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_["WENDMARK_QM_DIR"] = dir_.path() + "/store";
        ProcessResult created = testsupport::Run({BinPath("wendmark-queues"), "create", "WM\\q", "WM\\ss", "WM\\rs"}, env_);
        ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
        // None of the figures' settings from the caller's environment; stderr is a pipe.
        for (const char *name : {"WENDMARK_RESULTS", "WENDMARK_LATENCY", "WENDMARK_RATE", "WENDMARK_PROGRESS",
                                 "WENDMARK_NOTES"})
            env_[name] = "\x01unset";
    }

    void StartGateway() {
        gateway_.reset(new testsupport::GatewayProcess(
            {"--accounts", WENDMARK_SOURCE_DIR "/gateway/accounts.example"}, env_));
        ASSERT_NE(gateway_->port(), 0) << "the gateway did not start";
        env_["RV_DEFAULT_GW"] = "127.0.0.1";
        env_["RV_DEFAULT_PORT"] = std::to_string(gateway_->port());
    }

    /// The program's command line: its path, the arguments, then -q with its queue name.
    std::vector<std::string> Command(const Program &p, std::vector<std::string> args) const {
        args.insert(args.begin(), BinPath(p.name));
        args.insert(args.end(), {"-q", p.queue});
        return args;
    }
    std::vector<std::string> SyncedCommand(const Program &p, std::vector<std::string> args, const char *mode) const {
        std::vector<std::string> command = Command(p, std::move(args));
        command.insert(command.end(), {mode, p.sendSync, p.receiveSync});
        return command;
    }

    /// The environment of the test with some settings added.
    Env With(const Env &extra) const {
        Env merged = env_;
        for (const auto &kv : extra) merged[kv.first] = kv.second;
        return merged;
    }

    ProcessResult Run(const std::vector<std::string> &command, const Env &extra = {}, double timeout = 60) {
        return testsupport::Run(command, With(extra), timeout);
    }

    std::string path(const char *name) const { return dir_.path() + "/" + name; }

    testsupport::TempDir dir_;
    Env env_;
    std::unique_ptr<testsupport::GatewayProcess> gateway_;
};

inline std::string Both(const ProcessResult &r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

}  // namespace figures
