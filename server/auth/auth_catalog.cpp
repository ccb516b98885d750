/*
 * Keeps users in a hash map and turns them into bytes and back, with bcrypt doing the password
 * work through crypt(). Decoding runs through a cursor that checks bounds on every read and stops
 * at the first error; encoding sorts the users first, since the map has no stable order. Creating
 * or updating a user hashes before it touches the map, so a failed hash leaves the records alone.
 * Password checks look the user up by name and then recompute the stored hash.
 */
#include "server/auth/auth_catalog.h"

#include <crypt.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/format/escape.h"
#include "core/unicode/case_mapping.h"
#include "core/util/assert.h"
#include "server/registry/database_registry.h"

namespace server::auth {

namespace {

// A forward-only cursor over bytes it doesn't own, so the input must outlive it. at_ moves only in
// take(), after the bounds check, and so never passes the end.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] std::expected<uint64_t, std::string> varint() {
    auto first = take(1);
    if (!first) return std::unexpected(first.error());
    const uint8_t tag = (*first)[0];
    size_t width = 0;
    switch (tag) {
      case 251:
        width = 2;
        break;
      case 252:
        width = 4;
        break;
      case 253:
        width = 8;
        break;
      default:
        if (tag < 251) return tag;
        // take() has already stepped past the tag, hence the minus one to report where the tag
        // stands.
        return std::unexpected(fmt::format("invalid varint tag {} at byte {}", tag, at_ - 1));
    }
    auto rest = take(width);
    if (!rest) return std::unexpected(rest.error());
    uint64_t value = 0;
    // Goes from the last byte to the first because the lowest byte is stored first: 2C 01 gives
    // 0x01, then 0x012C, which is 300.
    for (size_t i = width; i-- > 0;) value = value << 8 | (*rest)[i];
    return value;
  }

  [[nodiscard]] std::expected<std::string, std::string> text() {
    // Remembered before the length is read, so that a UTF-8 error names the start of the whole
    // text, prefix included.
    const size_t start = at_;
    auto length = varint();
    if (!length) return std::unexpected(length.error());
    auto bytes = take(*length);
    if (!bytes) return std::unexpected(bytes.error());
    std::string out(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!core::format::is_valid_utf8(out))
      return std::unexpected(fmt::format("invalid UTF-8 in a text at byte {}", start));
    return out;
  }

  [[nodiscard]] size_t left() const { return bytes_.size() - at_; }

 private:
  [[nodiscard]] std::expected<std::span<const uint8_t>, std::string> take(uint64_t n) {
    // Compares with what is left instead of adding n to at_, because a damaged 64-bit length could
    // make the sum wrap around. The message gives the end of the input, not the place where the
    // read began.
    if (n > left()) return std::unexpected(fmt::format("unexpected end of input at byte {}", bytes_.size()));
    auto out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }

  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// Picks the shortest form. 250 is the single byte 250, but 251 would look like a tag, so it
// becomes 251, 251, 0.
void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  size_t width = 0;
  if (value < 251) {
    out.push_back(static_cast<uint8_t>(value));
    return;
  }
  if (value <= 0xFFFF) {
    out.push_back(251);
    width = 2;
  } else if (value <= 0xFFFF'FFFF) {
    out.push_back(252);
    width = 4;
  } else {
    out.push_back(253);
    width = 8;
  }
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_text(std::vector<uint8_t>& out, std::string_view text) {
  put_varint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::string_view role_name(Role role) {
  switch (role) {
    case Role::READER:
      return "READER";
    case Role::EDITOR:
      return "EDITOR";
    case Role::ADMIN:
      return "ADMIN";
  }
  VERIFY_NOT_REACHED();
}

std::optional<Role> parse_role(std::string_view text) {
  const std::string upper = core::unicode::to_upper(text);
  for (const Role role : {Role::READER, Role::EDITOR, Role::ADMIN})
    if (upper == role_name(role)) return role;
  return std::nullopt;
}

std::expected<AuthCatalog, std::string> AuthCatalog::deserialize(std::span<const uint8_t> bytes) {
  Decoder in(bytes);
  auto count = in.varint();
  if (!count) return std::unexpected(count.error());
  AuthCatalog catalog;
  // The count is not used to reserve memory: a damaged, huge count just fails at the first user
  // that isn't there. A key that occurs twice keeps its last record.
  for (uint64_t i = 0; i < *count; ++i) {
    auto key = in.text();
    if (!key) return std::unexpected(key.error());
    auto name = in.text();
    if (!name) return std::unexpected(name.error());
    auto hash = in.text();
    if (!hash) return std::unexpected(hash.error());
    auto role = in.varint();
    if (!role) return std::unexpected(role.error());
    // Has to come before the cast to Role, which keeps only eight bits: 256 would turn into 0 and
    // pass for READER.
    if (*role > 2)
      return std::unexpected(
          fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", *role));
    catalog.insert_record(std::move(*key),
                          UserRecord{std::move(*name), std::move(*hash), static_cast<Role>(*role)});
  }
  if (in.left() != 0) return std::unexpected(fmt::format("{} bytes after the last user", in.left()));
  return catalog;
}

std::vector<uint8_t> AuthCatalog::serialize() const {
  std::vector<const std::pair<const std::string, UserRecord>*> users;
  users.reserve(users_.size());
  // Sorting pointers avoids copying the records; they stay valid because the map doesn't change
  // during this const call.
  for (const auto& user : users_) users.push_back(&user);
  std::sort(users.begin(), users.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<uint8_t> out;
  put_varint(out, users.size());
  for (const auto* user : users) {
    put_text(out, user->first);
    put_text(out, user->second.name);
    put_text(out, user->second.password_hash);
    put_varint(out, static_cast<uint8_t>(user->second.role));
  }
  return out;
}

void AuthCatalog::insert_record(std::string key, UserRecord record) {
  users_.insert_or_assign(std::move(key), std::move(record));
}

bool valid_user_name(std::string_view name) { return registry::valid_database_name(name); }

std::expected<void, std::string> AuthCatalog::create_user(std::string_view name, std::string_view password,
                                                          Role role) {
  if (!valid_user_name(name)) return std::unexpected(fmt::format("invalid user name '{}'", name));
  if (users_.contains(name)) return std::unexpected(fmt::format("user '{}' already exists", name));
  auto hash = bcrypt_hash(password, kBcryptCost);
  if (!hash) return std::unexpected(fmt::format("bcrypt error: {}", hash.error()));
  // insert_record would silently replace an existing user, so the check for a taken name above is
  // what protects one. Key and name are the same for users created here.
  insert_record(std::string(name), UserRecord{std::string(name), std::move(*hash), role});
  return {};
}

std::expected<void, std::string> AuthCatalog::update_user(std::string_view name,
                                                          std::optional<std::string_view> password,
                                                          std::optional<Role> role) {
  const auto it = users_.find(name);
  if (it == users_.end()) return std::unexpected(fmt::format("user '{}' does not exist", name));
  if (password) {
    // The only step that can fail comes before either field is written, so an error leaves both
    // the old hash and the old role.
    auto hash = bcrypt_hash(*password, kBcryptCost);
    if (!hash) return std::unexpected(fmt::format("bcrypt error: {}", hash.error()));
    it->second.password_hash = std::move(*hash);
  }
  if (role) it->second.role = *role;
  return {};
}

std::expected<void, std::string> AuthCatalog::remove_user(std::string_view name) {
  const auto it = users_.find(name);
  if (it == users_.end()) return std::unexpected(fmt::format("user '{}' does not exist", name));
  users_.erase(it);
  return {};
}

std::vector<std::pair<std::string, Role>> AuthCatalog::list_users() const {
  std::vector<std::pair<std::string, Role>> out;
  out.reserve(users_.size());
  for (const auto& [key, record] : users_) out.emplace_back(record.name, record.role);
  // Pairs compare by name first; the role decides only between records with equal names, which can
  // exist under different keys.
  std::sort(out.begin(), out.end());
  return out;
}

const UserRecord* AuthCatalog::find(std::string_view key) const {
  const auto it = users_.find(key);
  return it == users_.end() ? nullptr : &it->second;
}

const UserRecord* AuthCatalog::find_by_name(std::string_view name) const {
  // insert_record accepts a key that differs from the record's name, so a hit by key counts only
  // if the name agrees too. Otherwise every record is scanned.
  if (const UserRecord* keyed = find(name); keyed != nullptr && keyed->name == name) return keyed;
  for (const auto& [key, record] : users_)
    if (record.name == name) return &record;
  return nullptr;
}

std::optional<UserRecord> AuthCatalog::verify_password(std::string_view principal,
                                                       std::string_view credentials) const {
  const UserRecord* user = find_by_name(principal);
  if (user == nullptr) {
    verify_without_user(credentials);
    return std::nullopt;
  }
  if (!password_matches(credentials, user->password_hash)) return std::nullopt;
  // Returns a copy, which stays valid when the catalog changes later.
  return *user;
}

bool password_matches(std::string_view password, std::string_view hash) {
  // crypt() would also take DES and other hashes; only bcrypt is ours.
  static constexpr size_t kBcryptHashBytes = 60;
  // A bcrypt hash is 7 characters of prefix and cost, 22 of salt and 31 of digest, 60 in all.
  if (hash.size() != kBcryptHashBytes) return false;
  if (!hash.starts_with("$2a$") && !hash.starts_with("$2b$") && !hash.starts_with("$2y$")) return false;
  // crypt reads a C string and would stop at the NUL, so "s3cret" followed by a NUL and more bytes
  // would match the hash of "s3cret".
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string text(password);
  // A string_view need not end in a NUL, which crypt_rn relies on, hence the copies.
  const std::string setting(hash);
  // crypt_data takes many kilobytes, too much to put on a thread's stack lightly.
  auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting: crypt takes the variant, cost and salt from its front,
  // so hashes of other costs verify too.
  const char* computed = crypt_rn(text.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (computed == nullptr || std::strlen(computed) != hash.size()) return false;
  unsigned char differ = 0;
  // Collects the differing bits of all positions, so the time doesn't show how many leading
  // characters agree.
  for (size_t i = 0; i < hash.size(); ++i) differ |= static_cast<unsigned char>(computed[i] ^ hash[i]);
  return differ == 0;
}

void verify_without_user(std::string_view password) {
  // A hash of the same cost as real ones, made once.
  static const std::string kDecoy = bcrypt_hash("decoy", kBcryptCost).value_or(std::string());
  (void)password_matches(password, kDecoy);
}

std::expected<std::string, std::string> bcrypt_hash(std::string_view password, int cost) {
  if (password.find('\0') != std::string_view::npos) return std::unexpected("password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  // With a null pointer for the random bytes, the library draws the salt from the system's own
  // source.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) ==
      nullptr)
    return std::unexpected(fmt::format("cannot make a salt: {}", std::strerror(errno)));
  const std::string text(password);
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(text.c_str(), setting, data.get(), sizeof(crypt_data));
  // crypt can report failure through a string that starts with '*' instead of a null pointer; that
  // must never be stored as a hash.
  if (hash == nullptr || hash[0] == '*')
    return std::unexpected(fmt::format("hashing failed: {}", std::strerror(errno)));
  return std::string(hash);
}

}  // namespace server::auth
