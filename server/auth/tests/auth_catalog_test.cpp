/*
 * Checks the user catalog from its stored bytes up to password verification. The format tests
 * build input by hand with small helpers and compare exact bytes and error texts, so a change to
 * the encoding shows up even if reading and writing still agree with each other. The others drive
 * the catalog's own calls and look at the records left behind, above all after a refused change.
 * Each test makes its own catalogs, so they share no state and can run in any order.
 */
#include "server/auth/auth_catalog.h"

#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace server::auth::tests::auth_catalog_test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Takes ints so that numbers and character literals can stand in one list without narrowing
// errors.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Writes the length as one plain byte, which is the real format only for texts shorter than 251
// bytes.
void append_text(std::vector<uint8_t>& out, std::string_view text) {
  out.push_back(static_cast<uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// One user "ann" with hash "h" and the given role index.
std::vector<uint8_t> one_user(int role) {
  // The leading 1 is the user count. With key and name at 4 bytes each, the hash at 2 and the role
  // at 1, the result is 12 bytes long.
  std::vector<uint8_t> out{1};
  append_text(out, "ann");
  append_text(out, "ann");
  append_text(out, "h");
  out.push_back(static_cast<uint8_t>(role));
  return out;
}

TEST(AuthCatalog, TheStoredFormReadsBackAsWritten) {
  AuthCatalog catalog;
  // Inserted ahead of ann on purpose, so that the order of the output can't come from the order of
  // insertion.
  catalog.insert_record("bob", UserRecord{"bob", "hb", Role::EDITOR});
  catalog.insert_record("ann", UserRecord{"ann", "ha", Role::ADMIN});
  // A key past the one-byte lengths: 251 and a 2-byte length.
  const std::string long_name(300, 'z');
  catalog.insert_record(long_name, UserRecord{long_name, "hz", Role::READER});
  const std::vector<uint8_t> stored = catalog.serialize();
  // Guards the slice below, which reads the first five bytes.
  ASSERT_GE(stored.size(), 8u);
  EXPECT_EQ(stored[0], 3);
  // Keys in byte order: ann first.
  EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 1, stored.begin() + 5), bytes({3, 'a', 'n', 'n'}));
  auto back = AuthCatalog::deserialize(stored);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->user_count(), 3u);
  EXPECT_EQ(*back->find(long_name), (UserRecord{long_name, "hz", Role::READER}));
  // Encoding the decoded catalog again shows that nothing was lost and that the order doesn't
  // depend on how the map was filled.
  EXPECT_EQ(back->serialize(), stored);
  EXPECT_THAT(back->list_users(), ElementsAre(Pair("ann", Role::ADMIN), Pair("bob", Role::EDITOR),
                                              Pair(long_name, Role::READER)));
  EXPECT_EQ(AuthCatalog().serialize(), bytes({0}));
  EXPECT_EQ(AuthCatalog::deserialize(bytes({0}))->user_count(), 0u);
}

// The stored form byte for byte: the one-user example, the empty catalog,
// and the length prefixes on both sides of each varint width.
TEST(AuthCatalog, TheStoredFormByteForByte) {
  // 7 characters and 53 more make 60, the length of a real bcrypt hash; its prefix is still a
  // single byte.
  const std::string hash = "$2b$12$" + std::string(53, 'h');
  AuthCatalog ann;
  ann.insert_record("ann", UserRecord{"ann", hash, Role::ADMIN});
  std::vector<uint8_t> expected{1, 3, 'a', 'n', 'n', 3, 'a', 'n', 'n', 60};
  expected.insert(expected.end(), hash.begin(), hash.end());
  expected.push_back(2);
  EXPECT_EQ(ann.serialize(), expected);
  // 1 for the count, 4 each for key and name, 61 for the hash with its length and 1 for the role.
  EXPECT_EQ(expected.size(), 71u);

  // 250 is the last length that fits in one byte and 65535 the last that fits in two. For 300, or
  // 0x012C, the tag FB is followed by 2C 01, low byte first.
  const struct {
    size_t length;
    std::vector<uint8_t> prefix;  // of the key (the name and hash repeat it)
  } cases[] = {
      {0, {0}},
      {250, {250}},
      {251, {0xFB, 0xFB, 0x00}},
      {300, {0xFB, 0x2C, 0x01}},
      {65535, {0xFB, 0xFF, 0xFF}},
      {65536, {0xFC, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string name(c.length, 'n');
    AuthCatalog catalog;
    catalog.insert_record(name, UserRecord{name, "h", Role::EDITOR});
    const std::vector<uint8_t> stored = catalog.serialize();
    // The count, then prefix and text for both key and name, 2 bytes for the hash "h" and 1 for
    // the role. A length of 300 gives 1 + 2 * 303 + 3 = 610.
    ASSERT_EQ(stored.size(), 1 + 2 * (c.prefix.size() + c.length) + 2 + 1);
    EXPECT_EQ(stored[0], 1);
    EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 1,
                                   stored.begin() + 1 + static_cast<ptrdiff_t>(c.prefix.size())),
              c.prefix);
    // The role comes last, and EDITOR is stored as 1.
    EXPECT_EQ(stored.back(), 1);
    auto back = AuthCatalog::deserialize(stored);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back->find(name), (UserRecord{name, "h", Role::EDITOR}));
  }
  // The wider forms read back whatever width the writer chose: an 8-byte
  // count of one and a 4-byte length of three.
  std::vector<uint8_t> wide{0xFD, 1, 0,   0,   0,   0, 0,   0,   0,   0xFC, 3,   0,
                            0,    0, 'a', 'n', 'n', 3, 'a', 'n', 'n', 1,    'h', 0};
  // The reader doesn't insist on the shortest form, although the writer always produces it.
  auto read = AuthCatalog::deserialize(wide);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read->find("ann"), (UserRecord{"ann", "h", Role::READER}));
}

TEST(AuthCatalog, RolesAndChanges) {
  const struct {
    std::string_view text;
    std::optional<Role> role;
  } roles[] = {
      {"admin", Role::ADMIN},   {"Admin", Role::ADMIN},   {"ADMIN", Role::ADMIN},
      {"editor", Role::EDITOR}, {"rEaDeR", Role::READER}, {" admin", std::nullopt},
      {"admin ", std::nullopt}, {"owner", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& c : roles) EXPECT_EQ(parse_role(c.text), c.role) << c.text;
  for (const Role role : {Role::READER, Role::EDITOR, Role::ADMIN})
    EXPECT_EQ(parse_role(role_name(role)), role);

  AuthCatalog catalog;
  catalog.insert_record("ann", UserRecord{"ann", "old", Role::READER});
  // With neither a password nor a role the call succeeds and leaves the record as it was. The hash
  // "old" is no bcrypt hash, which doesn't matter because updates never read it.
  ASSERT_TRUE(catalog.update_user("ann", std::nullopt, std::nullopt));
  EXPECT_EQ(*catalog.find("ann"), (UserRecord{"ann", "old", Role::READER}));
  ASSERT_TRUE(catalog.update_user("ann", std::nullopt, Role::EDITOR));
  EXPECT_EQ(catalog.find("ann")->role, Role::EDITOR);
  EXPECT_EQ(catalog.update_user("Ann", std::nullopt, Role::ADMIN).error(), "user 'Ann' does not exist");
  // The explicit length keeps the NUL inside the view; built from the bare literal it would end
  // after "a". The new role is passed along to show that it isn't applied when hashing fails.
  EXPECT_EQ(catalog.update_user("ann", std::string_view("a\0b", 3), Role::ADMIN).error(),
            "bcrypt error: password contains a NUL byte");
  EXPECT_EQ(*catalog.find("ann"), (UserRecord{"ann", "old", Role::EDITOR}))
      << "a failed update changes nothing";
  EXPECT_EQ(catalog.remove_user("bob").error(), "user 'bob' does not exist");
  ASSERT_TRUE(catalog.remove_user("ann"));
  // A lone zero count: removal leaves no trace of the user in the stored form.
  EXPECT_EQ(catalog.serialize(), bytes({0}));
}

TEST(AuthCatalog, DamagedFormsAreRefusedWithTheirReason) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  };
  std::vector<uint8_t> trailing = one_user(2);
  trailing.push_back(0);
  std::vector<uint8_t> truncated = one_user(2);
  // Cuts off the role byte. The 11 bytes left are a complete user up to there, so the error arises
  // on reading the role.
  truncated.resize(truncated.size() - 1);
  // The tag 252 case has all four of its value bytes and decodes to a count of 16777216; it fails
  // at byte 5, where the first key should start. In the last case the key's length stands at byte
  // 1, and 0xff can't occur in UTF-8.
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
  // The undamaged form of the same user decodes, so the refusals above come from the damage and
  // not from the helper.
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
  // Calls crypt directly instead of password_matches, so a mistake shared by hashing and checking
  // can't hide. Hashing with the stored hash as the setting must give that same hash again.
  EXPECT_STREQ(crypt_rn("pa:ss", user->password_hash.c_str(), data.get(), sizeof(crypt_data)),
               user->password_hash.c_str());
  EXPECT_EQ(catalog.create_user("admin", "other", Role::READER).error(), "user 'admin' already exists");
  EXPECT_EQ(catalog.create_user("nul", std::string_view("a\0b", 3), Role::READER).error(),
            "bcrypt error: password contains a NUL byte");
  // Neither the duplicate nor the failed hash added a user.
  EXPECT_EQ(catalog.user_count(), 1u);
}

// A new user's name follows the database names' rule; refused names are
// refused before any hashing.
TEST(AuthCatalog, ANewUserNeedsANameADatabaseCouldHave) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The name with a NUL needs its explicit size of 4 or the string would stop before it. "\xc3"
  // opens a two-byte UTF-8 sequence that never ends, and the last name is refused for its length
  // alone.
  const Case cases[] = {
      {"alice", true},
      {"Ålice_2", true},
      {"ann.lee@example.com", true},
      {"", false},
      {"a/b", false},
      {"a\\b", false},
      {"..", false},
      {"a..b", false},
      {"line\nbreak", false},
      {std::string("nul\0", 4), false},
      {"\x7f", false},
      {"\xc3", false},
      {std::string(300, 'n'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_user_name(c.name), c.valid) << ::testing::PrintToString(c.name);
    // A fresh catalog for each name, so a count of zero afterwards speaks for this case only.
    AuthCatalog catalog;
    auto created = catalog.create_user(c.name, "pw", Role::READER);
    if (c.valid) {
      EXPECT_TRUE(created) << created.error();
    } else {
      ASSERT_FALSE(created);
      // Compares just the start of the message, because the rest repeats the refused name.
      EXPECT_TRUE(created.error().starts_with("invalid user name '")) << created.error();
      EXPECT_EQ(catalog.user_count(), 0u);
    }
  }
}

}  // namespace
}  // namespace server::auth::tests::auth_catalog_test

namespace server::auth::tests::auth_catalog_test {
namespace {

TEST(AuthCatalog, VerifyPasswordAcceptsOnlyTheRightPasswordOfAnExactName) {
  AuthCatalog catalog;
  // Cost 4 keeps the test quick; the verification reads the cost from the hash.
  catalog.insert_record("ann", UserRecord{"ann", bcrypt_hash("s3cret", 4).value(), Role::EDITOR});
  // This and the next record hold hashes that crypt() itself could process. They are ADMIN, so
  // accepting one would also trip the role check below.
  catalog.insert_record("des", UserRecord{"des", "abJnggxhB/yWI", Role::ADMIN});  // crypt()'s DES form
  catalog.insert_record("md5", UserRecord{"md5", "$1$salt$qJH7.N4xYta3aEG/dfqo/0", Role::ADMIN});
  struct Case {
    std::string principal;
    std::string credentials;
    bool accepted;
  };
  // The size of 8 keeps the NUL and the x after it: a check that stopped at the NUL would see
  // "s3cret" and accept.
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
      // ann is the only user who gets in, so the record returned must carry her role.
      EXPECT_EQ(user->role, Role::EDITOR);
    }
  }
}

}  // namespace
}  // namespace server::auth::tests::auth_catalog_test
