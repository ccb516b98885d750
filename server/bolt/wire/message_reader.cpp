/*
 * Rebuilds messages from chunked bytes with a small state machine whose progress lives in members,
 * so input may be cut at any point, even inside a size field. feed() collects payload until the
 * end marker, and take_message() must then be called before more is fed. A message that is too
 * large or refused by its charge is still followed chunk by chunk, because only its end marker
 * shows where the next one starts. append_chunked does the reverse framing.
 */
#include "server/bolt/wire/message_reader.h"

#include <algorithm>
#include <bit>
#include <utility>

#include <fmt/format.h>

#include "core/util/assert.h"

namespace server::bolt::wire {

ServerResult<size_t> MessageReader::feed(std::span<const uint8_t> input) {
  VERIFY(state_ != State::Done);
  size_t taken = 0;
  while (taken < input.size() && state_ != State::Done) {
    switch (state_) {
      case State::SizeHigh:
        size_high_ = input[taken++];
        state_ = State::SizeLow;
        break;
      case State::SizeLow: {
        const size_t size = (size_t{size_high_} << 8) | input[taken++];
        if (size == 0) {
          state_ = State::Done;
          break;
        }
        // Tested before the skipping rules, so that a message past the strict limit fails at once.
        if (strict_limit_ && message_.size() + size > *strict_limit_)
          return std::unexpected(
              ServerError::protocol(fmt::format("message before sign-in exceeds {} bytes", *strict_limit_)));
        // Judged from the announced size, before any of the chunk's payload is stored.
        if (!dropping_ && message_.size() + size > kMaxMessageSize) drop();
        if (dropping_ && skipped_ + size > kMaxSkippedSize)
          return std::unexpected(ServerError::protocol(
              fmt::format("message exceeds maximum size of {} bytes", kMaxMessageSize)));
        chunk_left_ = size;
        state_ = State::Payload;
        break;
      }
      case State::Payload: {
        const size_t n = std::min(chunk_left_, input.size() - taken);
        // Growth is asked for only when the piece at hand does not fit. After a refusal, the same
        // piece falls into the skipping branch below.
        if (!dropping_ && message_.size() + n > message_.capacity() && !reserve(message_.size() + n)) {
          refused_ = true;
          drop();
        }
        if (dropping_)
          skipped_ += n;
        else
          message_.insert(message_.end(), input.begin() + static_cast<ptrdiff_t>(taken),
                          input.begin() + static_cast<ptrdiff_t>(taken + n));
        taken += n;
        chunk_left_ -= n;
        if (chunk_left_ == 0) state_ = State::SizeHigh;
        break;
      }
      case State::Done:
        VERIFY_NOT_REACHED();
    }
  }
  return taken;
}

bool MessageReader::reserve(size_t size) {
  // Powers of two: a message at the limit takes the limit, never a step
  // just short of it and then a copy for the last bytes.
  const size_t capacity = std::min(std::bit_ceil(size), kMaxMessageSize);
  if (charge_ != nullptr && capacity > kUnchargedMessageBytes) {
    // Growing from a held 131,072 to 262,144 first asks for 393,216, then settles at 262,144.
    if (!charge_->hold_message(held_ + capacity)) return false;
    message_.reserve(capacity);
    held_ = capacity;
    // Only the new buffer is left; giving back never fails.
    (void)charge_->hold_message(held_);
  } else {
    message_.reserve(capacity);
  }
  return true;
}

void MessageReader::drop() {
  dropping_ = true;
  // Starts from what was already read, so the skip limit covers the whole message.
  skipped_ = message_.size();
  message_ = {};
  if (charge_ != nullptr && held_ > 0) (void)charge_->hold_message(0);
  held_ = 0;
}

std::vector<uint8_t> MessageReader::take_message() {
  VERIFY(state_ == State::Done);
  state_ = State::SizeHigh;
  dropping_ = false;
  skipped_ = 0;
  refused_ = false;
  // What the charge holds goes with the bytes.
  held_ = 0;
  return std::exchange(message_, {});
}

void MessageReader::reuse(std::vector<uint8_t> buffer) {
  // A buffer already in place is kept rather than replaced.
  if (buffer.capacity() > kKeptBufferBytes || !between_messages() || message_.capacity() != 0) return;
  buffer.clear();
  message_ = std::move(buffer);
}

void append_chunked(std::vector<uint8_t>& out, std::span<const uint8_t> message) {
  size_t offset = 0;
  while (offset < message.size()) {
    // 65,536 bytes become a chunk of 65,535 and one of 1. The loop runs only while bytes remain,
    // so it writes no zero size that would end the message early.
    const size_t chunk = std::min(message.size() - offset, kMaxChunkSize);
    out.push_back(static_cast<uint8_t>(chunk >> 8));
    out.push_back(static_cast<uint8_t>(chunk));
    out.insert(out.end(), message.begin() + static_cast<ptrdiff_t>(offset),
               message.begin() + static_cast<ptrdiff_t>(offset + chunk));
    offset += chunk;
  }
  out.push_back(0);
  out.push_back(0);
}

}  // namespace server::bolt::wire
