// The gateway's accounts: who may log on, read from a file of DOMAIN\USER:HASH lines, HASH
// being a crypt(3) hash (libxcrypt), so the file holds no password in the clear.
//
// File format: one account per line; blank lines and lines starting with '#' are skipped.
// DOMAIN may be empty ("\USER:HASH"); DOMAIN and USER compare without case, as Windows
// account names do. A hash that crypt cannot use ("*", "!") never matches: a locked account.
//
// Threads: Check may be called from any thread at once, also while Reload runs: a check
// uses the accounts that were in place when it began.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gateway {

class AccountTable {
public:
    /// Reads the file. False with a message naming the file (and line) when it cannot be
    /// read or a line is malformed; the table is then empty.
    bool Load(const std::string &path, std::string &error);
    /// Reads the file again and puts its accounts in place of the old ones at once. When it
    /// cannot be read or a line is malformed, the old accounts stay, and `error` says why
    /// (naming the file and line, never a line's text: it may hold a hash).
    bool Reload(const std::string &path, std::string &error);
    /// True when the account exists and the password matches its hash. An unknown account
    /// costs as much time as a known one, so the answer does not tell which names exist.
    bool Check(const std::string &domain, const std::string &user, const std::string &password) const;
    size_t size() const { return Current()->list.size(); }
    /// How many accounts have a hash that crypt can check a password against (a locked "*"
    /// or "!" and a malformed hash cannot).
    size_t usable() const { return Current()->usable; }

private:
    struct Account {
        std::string domain, user, hash;
    };
    struct Accounts {
        std::vector<Account> list;
        std::string dummyHash;  // checked against for an unknown account
        size_t usable = 0;      // accounts whose hash can check a password
    };
    static bool Read(const std::string &path, Accounts &accounts, std::string &error);
    std::shared_ptr<const Accounts> Current() const;
    void Replace(std::shared_ptr<const Accounts> accounts);

    mutable std::mutex mutex_;  // guards the pointer only; checks run on their own copy of it
    std::shared_ptr<const Accounts> accounts_ = std::make_shared<Accounts>();
};

/// The gateway's answer to SIGHUP: reloads the accounts file and logs one line, either how
/// many accounts it holds now or why the old ones stay.
void ReloadAccounts(AccountTable &accounts, const std::string &path);

/// A new crypt hash of `password` with the library's preferred method and a fresh salt;
/// empty when none can be made.
std::string HashPassword(const std::string &password);

}  // namespace gateway
