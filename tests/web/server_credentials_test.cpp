#include <string>

#include <gtest/gtest.h>

#include "credentials.h"
#include "password_hash.h"
#include "request_fields.h"

namespace dvr::web {
namespace {

TEST(PasswordHashTest, VerifiesOnlyTheRightPassword) {
  const std::string hash = HashPassword("correct horse");
  ASSERT_EQ(hash.rfind("$y$", 0), 0u) << hash;
  EXPECT_TRUE(VerifyPassword("correct horse", hash));
  EXPECT_FALSE(VerifyPassword("correct hors", hash));
  EXPECT_FALSE(VerifyPassword("", hash));
  EXPECT_NE(HashPassword("correct horse"), hash) << "a fresh salt each time";
}

TEST(PasswordHashTest, AMalformedHashVerifiesNothing) {
  for (const std::string hash :
       {"", "*", "*0", "plain", "$y$", "$y$j9T$", "$9$abc", "$6$"}) {
    SCOPED_TRACE(hash);
    EXPECT_FALSE(VerifyPassword("", hash));
    EXPECT_FALSE(VerifyPassword("plain", hash));
  }
}

TEST(PasswordHashTest, RandomTextsHaveTheirForm) {
  const std::string password = RandomPassword(20);
  ASSERT_EQ(password.size(), 20u);
  for (const char c : password) EXPECT_TRUE(std::isalnum(c)) << password;
  const std::string token = RandomHex(32);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(RandomHex(32), token);
}

class CredentialsTest : public testing::Test {
 protected:
  using Verdict = Credentials::Verdict;
  CredentialsTest()
      : credentials({{"admin", HashPassword("secret")}},
                    [this] { return now; }) {}
  int64_t now = 1'000'000;
  Credentials credentials;
};

TEST_F(CredentialsTest, LogsInOnlyWithTheRightPassword) {
  std::string token;
  for (const auto& [user, password] : {std::pair{"admin", "wrong"},
                                       {"nobody", "secret"},
                                       {"Admin", "secret"},
                                       {"admin", ""}}) {
    SCOPED_TRACE(std::string(user) + ":" + password);
    EXPECT_EQ(credentials.Login(user, password, token), Verdict::kWrong);
    EXPECT_EQ(token, "");
  }
  ASSERT_EQ(credentials.Login("admin", "secret", token), Verdict::kRight);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_TRUE(credentials.HasSession(token));
  EXPECT_FALSE(credentials.HasSession(std::string(64, '0')));
  EXPECT_FALSE(credentials.HasSession(""));
  credentials.Logout(token);
  EXPECT_FALSE(credentials.HasSession(token));
}

// Use keeps a session alive; twelve hours without use end it.
TEST_F(CredentialsTest, SessionsEndAfterTwelveIdleHours) {
  std::string token;
  ASSERT_EQ(credentials.Login("admin", "secret", token), Verdict::kRight);
  now += Credentials::kSessionIdleMicros - 1;
  EXPECT_TRUE(credentials.HasSession(token));
  now += Credentials::kSessionIdleMicros - 1;
  EXPECT_TRUE(credentials.HasSession(token));
  now += Credentials::kSessionIdleMicros;
  EXPECT_FALSE(credentials.HasSession(token));
  now += 1;
  EXPECT_FALSE(credentials.HasSession(token)) << "gone for good";
}

TEST_F(CredentialsTest, AcceptsTheRightBasicHeaderOnly) {
  // "admin:secret", "admin:wrong", "nobody:secret", "admin" (no colon).
  EXPECT_EQ(credentials.Basic("Basic YWRtaW46c2VjcmV0"), Verdict::kRight);
  EXPECT_EQ(credentials.Basic("Basic YWRtaW46c2VjcmV0"), Verdict::kRight);
  now += Credentials::kBasicMemoryMicros;
  EXPECT_EQ(credentials.Basic("Basic YWRtaW46c2VjcmV0"), Verdict::kRight);
  for (const char* header :
       {"Basic YWRtaW46d3Jvbmc=", "Basic bm9ib2R5OnNlY3JldA==",
        "Basic YWRtaW4=", "Basic !!!!", "Bearer YWRtaW46c2VjcmV0",
        "YWRtaW46c2VjcmV0", "Basic ", ""}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(credentials.Basic(header), Verdict::kWrong);
  }
}

TEST(RequestFieldsTest, FindsTheSessionCookie) {
  const struct {
    const char* header;
    const char* value;
  } cases[] = {
      {"dvr_session=abc", "abc"},
      {"theme=dark; dvr_session=abc; other=1", "abc"},
      {"xdvr_session=abc", ""},
      {"dvr_sessionx=abc", ""},
      {"dvr_session", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(CookieValue(c.header, "dvr_session"), c.value);
  }
}

TEST(RequestFieldsTest, DecodesFormValues) {
  const struct {
    const char* form;
    bool found;
    const char* value;
  } cases[] = {
      {"user=admin&password=a%2Bb+c", true, "a+b c"},
      {"password=&user=admin", true, ""},
      {"user=admin", false, ""},
      {"password=%zz", false, ""},
      {"password=%4", false, ""},
      {"pass%77ord=x", true, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    std::string value;
    EXPECT_EQ(FormValue(c.form, "password", value), c.found);
    if (c.found) {
      EXPECT_EQ(value, c.value);
    }
  }
}

}  // namespace
}  // namespace dvr::web
