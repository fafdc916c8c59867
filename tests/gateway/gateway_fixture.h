// Test fixture: a real wendmark-gateway over a fresh store in a temporary directory, with its
// own accounts file, and the queue admin tool on that store.
#pragma once

#include <crypt.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/gateway_process.h"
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
    /// storeUrl: the gateway's --store (a broker), with storeEnv its credentials; empty: a
    /// fresh local store.
    explicit Gateway(std::map<std::string, std::string> accounts = {{"ORBE\\CMQ_OPER", ""}},
                     std::vector<std::string> extraArgs = {}, std::string storeUrl = "",
                     std::map<std::string, std::string> storeEnv = {})
        : store_(dir_.path() + "/store"),
          accountsPath_(WriteAccounts(dir_.path() + "/accounts", accounts)),
          storeUrl_(std::move(storeUrl)),
          storeEnv_(std::move(storeEnv)),
          process_(Options(accountsPath_, extraArgs, storeUrl_), StoreEnv()) {}

    bool ready() const { return process_.ready(); }
    int port() const { return process_.port(); }
    pid_t pid() const { return process_.pid(); }
    const std::string &dir() const { return dir_.path(); }

    std::map<std::string, std::string> StoreEnv() const {
        std::map<std::string, std::string> env = storeEnv_;
        env["WENDMARK_QM_DIR"] = store_;
        return env;
    }
    /// Environment of a WendmarkRemote (or any program of the store) that uses this gateway.
    std::map<std::string, std::string> ClientEnv(std::map<std::string, std::string> more = {}) const {
        std::map<std::string, std::string> env = StoreEnv();
        env["RV_DEFAULT_GW"] = "127.0.0.1";
        env["RV_DEFAULT_PORT"] = std::to_string(port());
        for (const auto &kv : more) env[kv.first] = kv.second;
        return env;
    }

    std::string Log() { return process_.Log(); }
    bool WaitForLog(const std::string &text, double seconds) { return process_.WaitForLog(text, seconds); }
    size_t CountInLog(const std::string &text) { return process_.CountInLog(text); }
    void Signal(int signal) { process_.Signal(signal); }
    /// The accounts file the gateway was started with.
    const std::string &accountsPath() const { return accountsPath_; }
    bool WaitForLogCount(const std::string &text, size_t count, double seconds) {
        return process_.WaitForLogCount(text, count, seconds);
    }
    /// SIGTERM and the gateway's end, as an operator stops it.
    testsupport::ProcessResult Stop(double seconds) { return process_.Stop(seconds); }

    /// wendmark-queues on the gateway's store.
    testsupport::ProcessResult Queues(std::vector<std::string> args) {
        if (!storeUrl_.empty()) args.insert(args.begin(), {"--store", storeUrl_});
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

    /// Writes an accounts file: "DOMAIN\\USER" -> password, each hashed.
    static std::string WriteAccounts(const std::string &path, const std::map<std::string, std::string> &accounts) {
        std::ofstream file(path);
        for (const auto &account : accounts) file << account.first << ":" << Hash(account.second) << "\n";
        return path;
    }

private:
    static std::vector<std::string> Options(const std::string &accountsPath, const std::vector<std::string> &extra,
                                            const std::string &storeUrl) {
        std::vector<std::string> options = {"--accounts", accountsPath};
        if (!storeUrl.empty()) options.insert(options.end(), {"--store", storeUrl});
        options.insert(options.end(), extra.begin(), extra.end());
        return options;
    }

    testsupport::TempDir dir_;
    std::string store_, accountsPath_;
    std::string storeUrl_;
    std::map<std::string, std::string> storeEnv_;
    testsupport::GatewayProcess process_;
};

}  // namespace gwtest
