#pragma once

// AuthCatalog: the server's users (name, bcrypt password hash, role), one
// catalog shared by the Bolt sessions, the HTTP API and start-up behind one
// read-write lock (SharedAuthCatalog). It is stored as the auxiliary blob of
// the default database's file in the form serialize() writes:
//
//   count                       varint
//   per user: key               text (varint length, UTF-8 bytes)
//             name              text
//             password hash     text
//             role              varint (0 READER, 1 EDITOR, 2 ADMIN)
//
// A varint is one byte below 251; 251, 252 and 253 introduce a 2-, 4- or
// 8-byte little-endian value.
//
// This holds what start-up and shutdown need: decoding the stored form,
// counting, seeding the first administrator and encoding it back. Password
// checks and the user statements build on the same records.
//
// Threads: none of its own; callers hold the SharedAuthCatalog's lock (read
// lock for const members, write lock for the others).

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/str_hash.h"

namespace server::auth {

// A name a new user may have: the rule of database names
// (registry::valid_database_name), so that a name prints on one line and
// reads back the same after a restart.
[[nodiscard]] bool valid_user_name(std::string_view name);

enum class Role : uint8_t { READER = 0, EDITOR = 1, ADMIN = 2 };

// "READER", "EDITOR", "ADMIN".
[[nodiscard]] std::string_view role_name(Role role);
// The role `text` names once upper-cased with full Unicode case mapping
// ("admin", "Admin", "ADMIN"); none for any other text, " admin" included.
[[nodiscard]] std::optional<Role> parse_role(std::string_view text);

struct UserRecord {
  std::string name;
  std::string password_hash;
  Role role = Role::READER;

  friend bool operator==(const UserRecord&, const UserRecord&) = default;
};

// The work factor of new password hashes ("$2b$12$...").
inline constexpr int kBcryptCost = 12;

class AuthCatalog {
 public:
  // Decodes the stored form. Fails with the decoder's message ("unexpected
  // end of input at byte {}", "invalid value: integer `{}`, expected variant
  // index 0 <= i < 3", "invalid UTF-8 in a text at byte {}", "{} bytes after
  // the last user"); nothing of a failed decoding is kept.
  [[nodiscard]] static std::expected<AuthCatalog, std::string> deserialize(std::span<const uint8_t> bytes);

  // The stored form, users in ascending byte order of their keys so that
  // one catalog always gives the same bytes.
  [[nodiscard]] std::vector<uint8_t> serialize() const;

  // Inserts or replaces the user under `key`.
  void insert_record(std::string key, UserRecord record);

  // A new user with the bcrypt hash of `password` (random salt, cost
  // kBcryptCost). Fails with "invalid user name '{}'" (valid_user_name),
  // "user '{}' already exists" (before any hashing) or "bcrypt error: {}". Hashing takes a noticeable
  // fraction of a second: call it on the blocking pool.
  [[nodiscard]] std::expected<void, std::string> create_user(std::string_view name, std::string_view password,
                                                             Role role);

  // Replaces the password hash (a new hash of `password`) and/or the role
  // of the user under `name`; neither changes nothing. Fails with "user '{}'
  // does not exist" or "bcrypt error: {}", changing nothing. Hashes like
  // create_user: call it on the blocking pool.
  [[nodiscard]] std::expected<void, std::string> update_user(std::string_view name,
                                                             std::optional<std::string_view> password,
                                                             std::optional<Role> role);
  // Fails with "user '{}' does not exist".
  [[nodiscard]] std::expected<void, std::string> remove_user(std::string_view name);

  // (name, role) of every user, sorted by name in ascending byte order.
  [[nodiscard]] std::vector<std::pair<std::string, Role>> list_users() const;
  [[nodiscard]] size_t user_count() const { return users_.size(); }
  [[nodiscard]] bool empty() const { return users_.empty(); }
  [[nodiscard]] const UserRecord* find(std::string_view key) const;
  // The user whose name equals `name` byte for byte.
  [[nodiscard]] const UserRecord* find_by_name(std::string_view name) const;

  // The record of the user named `principal` when `credentials` match its
  // password hash; none for an unknown name, a wrong password and a stored
  // hash that is not a bcrypt hash. One bcrypt verification (a noticeable
  // fraction of a second): callers that share the catalog copy the record
  // under the lock and call password_matches outside it instead.
  [[nodiscard]] std::optional<UserRecord> verify_password(std::string_view principal,
                                                          std::string_view credentials) const;

 private:
  std::unordered_map<std::string, UserRecord, core::SeededStrHash, std::equal_to<>> users_;
};

// The bcrypt hash of `password` with a random salt at `cost`, or the
// reason it failed (a password holding a NUL byte is refused: the hash
// would only cover the bytes before it).
[[nodiscard]] std::expected<std::string, std::string> bcrypt_hash(std::string_view password, int cost);

// Whether `password` hashes to `hash`, a bcrypt hash ("$2a$", "$2b$" or
// "$2y$"); false for any other kind of hash, a malformed one and a password
// holding a NUL byte. Compares without an early exit. Runs one bcrypt
// verification: call it on the blocking pool, holding no lock.
[[nodiscard]] bool password_matches(std::string_view password, std::string_view hash);

// A bcrypt verification that fails, for a name that has no user: the
// answer then takes as long as for a wrong password, so timing does not
// tell which names exist.
void verify_without_user(std::string_view password);

// The catalog with the lock every reader and writer takes.
struct SharedAuthCatalog {
  mutable std::shared_mutex mutex;
  AuthCatalog catalog;
  // Held by a client's change from the catalog call to the end of its file
  // write (user_changes.h), before `mutex`.
  std::mutex changes;
};

}  // namespace server::auth
