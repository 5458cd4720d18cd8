#include "password_hash.h"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace dvr::web {
namespace {

bool FillRandom(unsigned char* data, std::size_t length) {
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t n = getrandom(data + filled, length - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string HashPassword(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
    return {};
  }
  // crypt_data is about 32 KiB: off the stack of an I/O thread.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
  if (hash == nullptr || hash[0] == '*') return {};
  return hash;
}

bool VerifyPassword(const std::string& password, const std::string& hash) {
  if (hash.empty() || hash[0] == '*') return false;
  auto data = std::make_unique<crypt_data>();
  const char* computed =
      crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  // A malformed hash gives null or a text starting with '*'.
  if (computed == nullptr || computed[0] == '*') return false;
  return SameText(computed, hash);
}

bool IsWholeHash(const std::string& hash) {
  if (hash.empty() || hash[0] == '*') return false;
  const int check = crypt_checksalt(hash.c_str());
  if (check != CRYPT_SALT_OK && check != CRYPT_SALT_METHOD_LEGACY &&
      check != CRYPT_SALT_TOO_CHEAP) {
    return false;
  }
  // The setting alone (or a hash cut short) passes the check above; a
  // hash made with it is as long as a whole one.
  auto data = std::make_unique<crypt_data>();
  const char* computed = crypt_rn("", hash.c_str(), data.get(), sizeof *data);
  return computed != nullptr && computed[0] != '*' &&
         std::strlen(computed) == hash.size();
}

std::string RandomPassword(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;  // 62
  std::string password;
  password.reserve(length);
  unsigned char byte = 0;
  while (password.size() < length) {
    if (!FillRandom(&byte, 1)) return {};
    // 248 = 4 * 62: bytes above are drawn again so every letter is as
    // likely as any other.
    if (byte >= 248) continue;
    password.push_back(kAlphabet[byte % kSize]);
  }
  return password;
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  if (!FillRandom(data.data(), data.size())) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (const unsigned char byte : data) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(
        difference |
        (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return difference == 0;
}

}  // namespace dvr::web
