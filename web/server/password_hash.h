#pragma once

// Passwords as crypt(3) hashes (libxcrypt): new ones are yescrypt, any
// hash the library verifies is accepted. Safe from any thread.

#include <cstddef>
#include <string>

namespace dvr::web {

// A yescrypt hash of `password` with a fresh salt; empty on failure.
std::string HashPassword(const std::string& password);
// True when `password` matches `hash`; false for a malformed hash. The
// comparison takes the same time wherever the texts differ.
bool VerifyPassword(const std::string& password, const std::string& hash);
// True when `hash` is a whole hash the library can verify against: its
// method known and enabled, and as long as a hash of that setting. Costs
// one hash.
bool IsWholeHash(const std::string& hash);
// `length` characters from [A-Za-z0-9] drawn from getrandom; empty on
// failure.
std::string RandomPassword(std::size_t length);
// `bytes` random bytes as lowercase hex; empty on failure.
std::string RandomHex(std::size_t bytes);
// Equal texts, compared in a time that depends only on their lengths.
bool SameText(const std::string& a, const std::string& b);

}  // namespace dvr::web
