#pragma once

// GzipDecoder: inflates a gzip body as it arrives, in pieces of the
// caller's size, so a small compressed body cannot expand into memory
// nobody asked for. Consecutive gzip members decode as one body, as the
// format allows.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace server::outbound {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Hands over the next compressed bytes; they must stay in place until
  // needs_input() is true again.
  void feed(std::span<const char> input);
  [[nodiscard]] bool needs_input() const;

  // Decodes into `out` as far as the fed bytes allow; the count written
  // (0 when more input is needed). On damaged data, why.
  [[nodiscard]] std::expected<size_t, std::string> decode(std::span<char> out);

  // Whether the body may end here: at least one member decoded and nothing
  // of a next one begun.
  [[nodiscard]] bool at_member_end() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace server::outbound
