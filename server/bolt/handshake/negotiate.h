#pragma once

// The Bolt handshake: the client sends the magic 60 60 B0 17 and four
// version proposals of 4 bytes each, [reserved, range, minor, major]; the
// server answers 00 00 minor major with the version it chose, or 00 00 00 00
// when it supports none of them. Versions 5.1 to 5.8 and 6.0 are supported.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/bolt/wire/chunk_stream.h"
#include "server/server_error.h"

namespace server::bolt::handshake {

inline constexpr std::array<uint8_t, 4> BOLT_MAGIC{0x60, 0x60, 0xB0, 0x17};

struct BoltVersion {
  uint8_t major = 0;
  uint8_t minor = 0;

  friend bool operator==(const BoltVersion&, const BoltVersion&) = default;
};

// The version of the first proposal that names a supported one. A proposal
// for major 5 offers minor, minor - 1, ..., minor - range (not below 0) and
// chooses the first of them within 1 to 8; one for major 6 offers 6.0 when
// its range reaches down to it (minor <= range). The reserved byte is
// ignored; any other major, an all-zero proposal included, offers nothing.
[[nodiscard]] std::optional<BoltVersion> choose_version(std::span<const uint8_t, 16> proposals);

// The server's 4-byte answer.
[[nodiscard]] std::array<uint8_t, 4> version_reply(std::optional<BoltVersion> version);

// "invalid magic preamble: [47, 45, 54, 20], expected [60, 60, B0, 17]".
[[nodiscard]] std::string invalid_magic_message(std::span<const uint8_t, 4> received);

// Reads the magic and the proposals through `reader` (bytes the client sent
// behind them stay there for the first request), writes the answer to
// `writer` at once and returns the chosen version. Failures:
//   ConnectionClosed    the stream ended before the 4 magic bytes
//   Handshake           "failed to read magic: {I/O error}", the wrong magic
//                       (invalid_magic_message; nothing is sent), "failed to
//                       read version proposal: {}", or "no supported Bolt
//                       version found" (after 00 00 00 00 was sent)
//   Io                  writing the answer failed
template <typename Stream>
[[nodiscard]] boost::asio::awaitable<ServerResult<BoltVersion>> negotiate(wire::ChunkReader<Stream>& reader,
                                                                          Stream& writer) {
  std::array<uint8_t, 4> magic{};
  if (auto read = co_await reader.read_exact(magic); !read) {
    if (read.error().template is<ServerError::ConnectionClosed>())
      co_return std::unexpected(std::move(read).error());
    const auto* io = std::get_if<ServerError::Io>(&read.error().payload());
    co_return std::unexpected(ServerError::handshake(
        "failed to read magic: " + (io != nullptr ? io->error.message() : read.error().message())));
  }
  if (magic != BOLT_MAGIC) co_return std::unexpected(ServerError::handshake(invalid_magic_message(magic)));
  std::array<uint8_t, 16> proposals{};
  if (auto read = co_await reader.read_exact(proposals); !read) {
    const auto* io = std::get_if<ServerError::Io>(&read.error().payload());
    co_return std::unexpected(ServerError::handshake(
        "failed to read version proposal: " +
        (io != nullptr ? io->error.message() : std::string("the stream ended before the four proposals"))));
  }
  const std::optional<BoltVersion> chosen = choose_version(proposals);
  const std::array<uint8_t, 4> reply = version_reply(chosen);
  if (auto written = co_await wire::write_all(writer, reply); !written)
    co_return std::unexpected(std::move(written).error());
  if (!chosen) co_return std::unexpected(ServerError::handshake("no supported Bolt version found"));
  co_return *chosen;
}

}  // namespace server::bolt::handshake
