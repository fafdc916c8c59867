// Accounts file reading and password checks with libxcrypt.
#include "gateway/accounts.h"

#include <crypt.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace gateway {

namespace {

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
    unsigned char diff = n == b.size() ? 0 : 1;
    for (size_t i = 0; i < n && i < b.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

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

bool AccountTable::Load(const std::string &path, std::string &error) {
    accounts_.clear();
    usable_ = 0;
    std::ifstream in(path);
    if (!in) {
        error = "cannot read accounts file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t slash = line.find('\\');
        size_t colon = line.find(':');
        if (slash == std::string::npos || colon == std::string::npos || slash > colon || colon == slash + 1 ||
            colon + 1 == line.size()) {
            accounts_.clear();
            usable_ = 0;
            error = path + ":" + std::to_string(number) + ": expected DOMAIN\\USER:HASH";
            return false;
        }
        accounts_.push_back({line.substr(0, slash), line.substr(slash + 1, colon - slash - 1), line.substr(colon + 1)});
        if (HashUsable(accounts_.back().hash)) ++usable_;
    }
    dummyHash_ = accounts_.empty() ? HashPassword("") : accounts_.front().hash;
    return true;
}

bool AccountTable::Check(const std::string &domain, const std::string &user, const std::string &password) const {
    // crypt stops at a zero byte, so a password with one would match a shorter one.
    bool usable = password.find('\0') == std::string::npos;
    for (const Account &account : accounts_)
        if (SameNoCase(account.domain, domain) && SameNoCase(account.user, user))
            return HashMatches(password, account.hash) && usable;
    if (!dummyHash_.empty()) HashMatches(password, dummyHash_);
    return false;
}

std::string HashPassword(const std::string &password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr) return "";
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char *result = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    if (result == nullptr || result[0] == '*') return "";
    return result;
}

}  // namespace gateway
