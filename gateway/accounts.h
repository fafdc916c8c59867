// The gateway's accounts: who may log on, read from a file of DOMAIN\USER:HASH lines, HASH
// being a crypt(3) hash (libxcrypt), so the file holds no password in the clear.
//
// File format: one account per line; blank lines and lines starting with '#' are skipped.
// DOMAIN may be empty ("\USER:HASH"); DOMAIN and USER compare without case, as Windows
// account names do. A hash that crypt cannot use ("*", "!") never matches: a locked account.
//
// Threads: Load before serving; Check may then be called from any thread at once.
#pragma once

#include <string>
#include <vector>

namespace gateway {

class AccountTable {
public:
    /// Reads the file. False with a message naming the file (and line) when it cannot be
    /// read or a line is malformed; the table is then empty.
    bool Load(const std::string &path, std::string &error);
    /// True when the account exists and the password matches its hash. An unknown account
    /// costs as much time as a known one, so the answer does not tell which names exist.
    bool Check(const std::string &domain, const std::string &user, const std::string &password) const;
    size_t size() const { return accounts_.size(); }
    /// How many accounts have a hash that crypt can check a password against (a locked "*"
    /// or "!" and a malformed hash cannot).
    size_t usable() const { return usable_; }

private:
    struct Account {
        std::string domain, user, hash;
    };
    std::vector<Account> accounts_;
    std::string dummyHash_;  // checked against for an unknown account
    size_t usable_ = 0;
};

/// A new crypt hash of `password` with the library's preferred method and a fresh salt;
/// empty when none can be made.
std::string HashPassword(const std::string &password);

}  // namespace gateway
