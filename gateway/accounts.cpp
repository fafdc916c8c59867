// Accounts file reading (at start and on SIGHUP) and password checks with libxcrypt.
#include "gateway/accounts.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "gateway/log.h"

namespace gateway {

namespace {

// Reads account lines into an Accounts object and answers password checks against it. Read fills
// an object no other thread sees yet; Load and Reload then publish it through Replace, and Check
// takes the published one through Current and hashes with no lock held. An object is not changed
// once published, so a check keeps one consistent list while a reload swaps the pointer. Names are
// compared with only ASCII a to z folded; other bytes must be equal.
bool SameNoCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Compares without an early exit, so the time does not tell how much of a hash matched.
bool SameConstantTime(const char *a, const std::string &b) {
    size_t n = std::strlen(a);
    // A length difference is recorded here because the loop covers only the shorter length. Each
    // differing byte then leaves bits in diff that later equal bytes cannot clear: 'b' ^ 'c' is 1,
    // so diff stays nonzero to the end.
    unsigned char diff = n == b.size() ? 0 : 1;
    for (size_t i = 0; i < n && i < b.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The stored hash doubles as the setting: crypt reads method, salt and cost from its start, so the
// right password reproduces the whole string.
bool HashMatches(const std::string &password, const std::string &hash) {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char *result = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    // A failed hash comes back as null or as a string starting with '*', never equal to a
    // usable hash.
    return result != nullptr && result[0] != '*' && SameConstantTime(result, hash);
}

// Old methods (MD5, DES) still check passwords; only a hash of no method cannot.
bool HashUsable(const std::string &hash) {
    int verdict = crypt_checksalt(hash.c_str());
    return verdict == CRYPT_SALT_OK || verdict == CRYPT_SALT_METHOD_LEGACY || verdict == CRYPT_SALT_TOO_CHEAP;
}

}  // namespace

bool AccountTable::Read(const std::string &path, Accounts &accounts, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read accounts file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Accepts files with CRLF line ends; otherwise the '\r' would become part of the hash.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t slash = line.find('\\');
        size_t colon = line.find(':');
        // For CORP\ann:HASH slash is 4 and colon is 8, so the user is the 3 characters from 5. An
        // empty domain (slash 0) passes, an empty user or hash does not. The first colon splits,
        // so a hash may contain further ones.
        if (slash == std::string::npos || colon == std::string::npos || slash > colon || colon == slash + 1 ||
            colon + 1 == line.size()) {
            error = path + ":" + std::to_string(number) + ": expected DOMAIN\\USER:HASH";
            return false;
        }
        accounts.list.push_back(
            {line.substr(0, slash), line.substr(slash + 1, colon - slash - 1), line.substr(colon + 1)});
        if (HashUsable(accounts.list.back().hash)) ++accounts.usable;
    }
    // getline stops the loop at end of file and on a read error alike; without this test a partly
    // read file would count as complete.
    if (in.bad()) {
        error = "cannot read accounts file " + path + ": " + std::strerror(errno);
        return false;
    }
    accounts.dummyHash = accounts.list.empty() ? HashPassword("") : accounts.list.front().hash;
    return true;
}

std::shared_ptr<const AccountTable::Accounts> AccountTable::Current() const {
    // The lock covers only copying the pointer. The copy keeps its list alive even if Replace
    // drops the table's own reference meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    return accounts_;
}

void AccountTable::Replace(std::shared_ptr<const Accounts> accounts) {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_ = std::move(accounts);
}

bool AccountTable::Load(const std::string &path, std::string &error) {
    auto accounts = std::make_shared<Accounts>();
    bool read = Read(path, *accounts, error);
    // On failure a new empty object is published, not the one holding the lines read before the
    // bad one.
    Replace(read ? accounts : std::make_shared<Accounts>());
    return read;
}

bool AccountTable::Reload(const std::string &path, std::string &error) {
    auto accounts = std::make_shared<Accounts>();
    if (!Read(path, *accounts, error)) return false;
    Replace(accounts);
    return true;
}

bool AccountTable::Check(const std::string &domain, const std::string &user, const std::string &password) const {
    std::shared_ptr<const Accounts> accounts = Current();
    // crypt stops at a zero byte, so a password with one would match a shorter one.
    bool usable = password.find('\0') == std::string::npos;
    // The first matching line decides, so a later duplicate of the same account has no effect.
    for (const Account &account : accounts->list)
        if (SameNoCase(account.domain, domain) && SameNoCase(account.user, user))
            return HashMatches(password, account.hash) && usable;
    if (!accounts->dummyHash.empty()) HashMatches(password, accounts->dummyHash);
    return false;
}

void ReloadAccounts(AccountTable &accounts, const std::string &path) {
    size_t before = accounts.size();
    std::string error;
    if (accounts.Reload(path, error))
        LogLine("accounts reloaded from %s: %zu accounts", path.c_str(), accounts.size());
    else
        LogLine("accounts not reloaded, the %zu loaded before stay: %s", before, error.c_str());
}

std::string HashPassword(const std::string &password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // The null prefix and zero count select the library's default method and cost; with null
    // random bytes it gets the salt from the system.
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr) return "";
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char *result = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    if (result == nullptr || result[0] == '*') return "";
    return result;
}

}  // namespace gateway
