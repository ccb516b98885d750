#include "server/auth/auth_catalog.h"

#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace server::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

void append_text(std::vector<uint8_t>& out, std::string_view text) {
  out.push_back(static_cast<uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// One user "ann" with hash "h" and the given role index.
std::vector<uint8_t> one_user(int role) {
  std::vector<uint8_t> out{1};
  append_text(out, "ann");
  append_text(out, "ann");
  append_text(out, "h");
  out.push_back(static_cast<uint8_t>(role));
  return out;
}

TEST(AuthCatalog, TheStoredFormReadsBackAsWritten) {
  AuthCatalog catalog;
  catalog.insert_record("bob", UserRecord{"bob", "hb", Role::EDITOR});
  catalog.insert_record("ann", UserRecord{"ann", "ha", Role::ADMIN});
  // A key past the one-byte lengths: 251 and a 2-byte length.
  const std::string long_name(300, 'z');
  catalog.insert_record(long_name, UserRecord{long_name, "hz", Role::READER});
  const std::vector<uint8_t> stored = catalog.serialize();
  ASSERT_GE(stored.size(), 8u);
  EXPECT_EQ(stored[0], 3);
  // Keys in byte order: ann first.
  EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 1, stored.begin() + 5), bytes({3, 'a', 'n', 'n'}));
  auto back = AuthCatalog::deserialize(stored);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->user_count(), 3u);
  EXPECT_EQ(*back->find(long_name), (UserRecord{long_name, "hz", Role::READER}));
  EXPECT_EQ(back->serialize(), stored);
  EXPECT_THAT(back->list_users(), ElementsAre(Pair("ann", Role::ADMIN), Pair("bob", Role::EDITOR),
                                              Pair(long_name, Role::READER)));
  EXPECT_EQ(AuthCatalog().serialize(), bytes({0}));
  EXPECT_EQ(AuthCatalog::deserialize(bytes({0}))->user_count(), 0u);
}

TEST(AuthCatalog, DamagedFormsAreRefusedWithTheirReason) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  };
  std::vector<uint8_t> trailing = one_user(2);
  trailing.push_back(0);
  std::vector<uint8_t> truncated = one_user(2);
  truncated.resize(truncated.size() - 1);
  const std::vector<Case> cases = {
      {one_user(3), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {truncated, "unexpected end of input at byte 11"},
      {trailing, "1 bytes after the last user"},
      {{}, "unexpected end of input at byte 0"},
      {bytes({254}), "invalid varint tag 254 at byte 0"},
      {bytes({252, 0, 0, 0, 1}), "unexpected end of input at byte 5"},
      {bytes({1, 1, 0xff}), "invalid UTF-8 in a text at byte 1"},
  };
  for (const Case& c : cases) {
    auto decoded = AuthCatalog::deserialize(c.bytes);
    ASSERT_FALSE(decoded) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(decoded.error(), c.error);
  }
  EXPECT_TRUE(AuthCatalog::deserialize(one_user(2)));
}

TEST(AuthCatalog, CreateUserStoresABcryptHashOfThePassword) {
  AuthCatalog catalog;
  ASSERT_TRUE(catalog.create_user("admin", "pa:ss", Role::ADMIN));
  const UserRecord* user = catalog.find("admin");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->role, Role::ADMIN);
  EXPECT_TRUE(user->password_hash.starts_with("$2b$12$")) << user->password_hash;
  auto data = std::make_unique<crypt_data>();
  EXPECT_STREQ(crypt_rn("pa:ss", user->password_hash.c_str(), data.get(), sizeof(crypt_data)),
               user->password_hash.c_str());
  EXPECT_EQ(catalog.create_user("admin", "other", Role::READER).error(), "user 'admin' already exists");
  EXPECT_EQ(catalog.create_user("nul", std::string_view("a\0b", 3), Role::READER).error(),
            "bcrypt error: password contains a NUL byte");
  EXPECT_EQ(catalog.user_count(), 1u);
}

}  // namespace
}  // namespace server::auth

namespace server::auth {
namespace {

TEST(AuthCatalog, VerifyPasswordAcceptsOnlyTheRightPasswordOfAnExactName) {
  AuthCatalog catalog;
  // Cost 4 keeps the test quick; the verification reads the cost from the hash.
  catalog.insert_record("ann", UserRecord{"ann", bcrypt_hash("s3cret", 4).value(), Role::EDITOR});
  catalog.insert_record("des", UserRecord{"des", "abJnggxhB/yWI", Role::ADMIN});  // crypt()'s DES form
  catalog.insert_record("md5", UserRecord{"md5", "$1$salt$qJH7.N4xYta3aEG/dfqo/0", Role::ADMIN});
  struct Case {
    std::string principal;
    std::string credentials;
    bool accepted;
  };
  const Case cases[] = {
      {"ann", "s3cret", true},    {"ann", "wrong", false},
      {"ann", "", false},         {"Ann", "s3cret", false},  // names compare byte for byte
      {"bob", "s3cret", false},   {"ann", std::string("s3cret\0x", 8), false},
      {"des", "password", false},  // only bcrypt hashes are ours
      {"md5", "password", false},
  };
  for (const Case& c : cases) {
    const std::optional<UserRecord> user = catalog.verify_password(c.principal, c.credentials);
    EXPECT_EQ(user.has_value(), c.accepted) << c.principal << " / " << c.credentials;
    if (user) {
      EXPECT_EQ(user->role, Role::EDITOR);
    }
  }
}

}  // namespace
}  // namespace server::auth
