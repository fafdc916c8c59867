// The figures' process tests: a fresh store with the benchmark and sync queues, a gateway on
// a free loopback port for WendmarkRemote, and the programs' names for those queues.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

/// The gateway, started the simple way: port 0, and the port read from its "listening on" line.
class Gateway {
public:
    explicit Gateway(const Env &env) {
        process_.reset(new testsupport::Process(
            {BinPath("wendmark-gateway"), "--accounts", WENDMARK_SOURCE_DIR "/gateway/accounts.example", "--listen",
             "127.0.0.1:0"},
            env));
        const std::string key = "listening on 127.0.0.1:";
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            std::string err = process_->ErrorSoFar();
            size_t at = err.find(key);
            if (at != std::string::npos) port_ = std::atoi(err.c_str() + at + key.size());
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Gateway() {
        process_->Signal(SIGTERM);
        process_->Wait(10);
    }
    int port() const { return port_; }
    pid_t pid() const { return process_->pid(); }

private:
    std::unique_ptr<testsupport::Process> process_;
    int port_ = 0;
};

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
        gateway_.reset(new Gateway(env_));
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
    std::unique_ptr<Gateway> gateway_;
};

inline std::string Both(const ProcessResult &r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

}  // namespace figures
