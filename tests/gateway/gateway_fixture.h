// Test fixture: a real wendmark-gateway process on a free loopback port over a fresh store in
// a temporary directory, with its own accounts file, and the queue admin tool on that store.
#pragma once

#include <crypt.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace gwtest {

/// A crypt hash of the password, as the accounts file holds it.
inline std::string Hash(const std::string &password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting) == nullptr) return "";
    crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char *hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
    return hash != nullptr ? hash : "";
}

class Gateway {
public:
    /// Accounts: "DOMAIN\\USER" -> password. The default is the remote driver's account.
    explicit Gateway(std::map<std::string, std::string> accounts = {{"ORBE\\CMQ_OPER", ""}},
                     std::vector<std::string> extraArgs = {}) {
        store_ = dir_.path() + "/store";
        accountsPath_ = dir_.path() + "/accounts";
        std::ofstream file(accountsPath_);
        for (const auto &account : accounts) file << account.first << ":" << Hash(account.second) << "\n";
        file.close();
        port_ = testsupport::FreeLoopbackPort();
        std::vector<std::string> argv = {testsupport::BinPath("wendmark-gateway"), "--accounts", accountsPath_,
                                         "--listen", "127.0.0.1:" + std::to_string(port_)};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        process_ = std::make_unique<testsupport::Process>(argv, StoreEnv());
        ready_ = WaitForLog("listening on", 10);
    }

    bool ready() const { return ready_; }
    int port() const { return port_; }
    const std::string &dir() const { return dir_.path(); }
    testsupport::Process &process() { return *process_; }

    std::map<std::string, std::string> StoreEnv() const { return {{"WENDMARK_QM_DIR", store_}}; }
    /// Environment of a WendmarkRemote (or any program of the store) that uses this gateway.
    std::map<std::string, std::string> ClientEnv(std::map<std::string, std::string> more = {}) const {
        std::map<std::string, std::string> env = StoreEnv();
        env["RV_DEFAULT_GW"] = "127.0.0.1";
        env["RV_DEFAULT_PORT"] = std::to_string(port_);
        for (const auto &kv : more) env[kv.first] = kv.second;
        return env;
    }

    std::string Log() { return process_->ErrorSoFar(); }
    bool WaitForLog(const std::string &text, double seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (Log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    size_t CountInLog(const std::string &text) {
        std::string log = Log();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }

    /// wendmark-queues on the gateway's store.
    testsupport::ProcessResult Queues(std::vector<std::string> args) {
        args.insert(args.begin(), testsupport::BinPath("wendmark-queues"));
        return testsupport::Run(args, StoreEnv(), 30);
    }
    /// True when the admin tool created them all.
    bool CreateQueues(const std::vector<std::string> &names) {
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), names.begin(), names.end());
        return Queues(args).exitCode == 0;
    }
    /// The queue's depth from the admin tool's list, or -1.
    long Depth(const std::string &name) {
        auto result = Queues({"list", name});
        std::istringstream lines(result.out);
        std::string line;
        std::getline(lines, line);  // heading
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string queue;
            long depth = -1;
            if (words >> queue >> depth) return depth;
        }
        return -1;
    }

private:
    testsupport::TempDir dir_;
    std::string store_, accountsPath_;
    int port_ = 0;
    bool ready_ = false;
    std::unique_ptr<testsupport::Process> process_;
};

}  // namespace gwtest
