/*
 * Turns the boot command line into settings, one word at a time. scan_log_words is a separate pass
 * for the log target, while apply_word handles the other settings and sorts each word into
 * environment or argv. Values are parsed into locals and stored once their checks pass, so a
 * rejected word leaves earlier settings as they were. Words point into the line without a
 * terminator of their own, so the parsers work from explicit lengths.
 */
#include "kernel/boot/cmdline.h"

namespace kernel::boot {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_with(const char* word, size_t length, const char* prefix, size_t prefix_length) {
  if (length < prefix_length) return false;
  for (size_t i = 0; i < prefix_length; ++i) {
    if (word[i] != prefix[i]) return false;
  }
  return true;
}

// Digits from text up to the first non-digit, saturating at limit.
uint64_t leading_number(const char* text, size_t length, uint64_t limit, size_t* digits) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < length && is_digit(text[i]); ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // Clamping after each digit keeps v small enough for the next multiplication. Callers that
    // must detect a value out of range pass a limit one above the largest valid one: with limit
    // 256, "999" goes 9, 99, 256.
    if (v > limit) v = limit;
  }
  *digits = i;
  return v;
}

void copy4(uint8_t to[4], const uint8_t from[4]) {
  for (int i = 0; i < 4; ++i) to[i] = from[i];
}

// The first accepted network word switches to static configuration with
// defaults for the values not given.
void configure(BootNetConfig* net) {
  // Keeps what earlier words set. Callers run this before storing their own value, or the defaults
  // would overwrite it.
  if (net->configured) return;
  static constexpr uint8_t kAddress[4] = {192, 168, 249, 2};
  static constexpr uint8_t kGateway[4] = {192, 168, 249, 1};
  static constexpr uint8_t kDns[4] = {8, 8, 8, 8};
  net->configured = true;
  copy4(net->address, kAddress);
  copy4(net->gateway, kGateway);
  copy4(net->dns, kDns);
  net->prefix_length = 24;
}

// "ports:to" of a REDIRECT= word into settings, all of it or nothing.
void parse_redirect(const char* value, size_t length, BootSettings* settings) {
  // Scans back to the last colon and ends one past it: "7700:7690" gives 5, so the list is the
  // first 4 bytes. An extra colon stays in the list and fails the separator check.
  size_t colon = length;
  while (colon > 0 && value[colon - 1] != ':') --colon;
  if (colon == 0) return;
  size_t digits;
  uint64_t to = leading_number(value + colon, length - colon, 65536, &digits);
  if (digits == 0 || colon + digits != length || to == 0 || to > 65535) return;
  PortRedirect found[kMaxPortRedirects];
  size_t count = 0;
  size_t i = 0;
  const size_t end = colon - 1;
  while (i < end) {
    uint64_t first = leading_number(value + i, end - i, 65536, &digits);
    if (digits == 0) return;
    i += digits;
    uint64_t last = first;
    if (i < end && value[i] == '-') {
      ++i;
      last = leading_number(value + i, end - i, 65536, &digits);
      if (digits == 0) return;
      i += digits;
    }
    // Checking last alone covers first too, because first may not exceed it.
    if (first == 0 || last > 65535 || last < first) return;
    if (i < end) {
      // A comma must have something after it; in "1,,2" the second comma fails as a number without
      // digits.
      if (value[i] != ',' || i + 1 == end) return;
      ++i;
    }
    // Counts stored and pending entries together, which bounds both found and the final copy.
    if (settings->redirect_count + count == kMaxPortRedirects) return;
    found[count++] =
        PortRedirect{static_cast<uint16_t>(first), static_cast<uint16_t>(last), static_cast<uint16_t>(to)};
  }
  for (size_t k = 0; k < count; ++k) settings->redirects[settings->redirect_count++] = found[k];
}
}  // namespace

size_t command_line_length(const char* text) {
  size_t n = 0;
  while (n < kCommandLineLimit && text[n] != 0) ++n;
  return n;
}

bool parse_address(const char* text, size_t length, uint8_t out[4]) {
  uint8_t groups[4];
  size_t count = 0;
  size_t i = 0;
  for (;;) {
    size_t digits;
    uint64_t v = leading_number(text + i, length - i, 256, &digits);
    if (digits == 0 || v > 255 || count == 4) return false;
    groups[count++] = static_cast<uint8_t>(v);
    i += digits;
    if (i < length && text[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (count != 4) return false;
  copy4(out, groups);
  return true;
}

void parse_log_target(const char* value, size_t length, LogTarget* target) {
  size_t colon = 0;
  while (colon < length && value[colon] != ':') ++colon;
  if (colon == length) return;
  uint8_t a[4];
  if (!parse_address(value, colon, a)) return;
  if (colon + 1 >= length) return;
  size_t digits;
  // Here the limit is itself a valid port, so 99999 becomes 65535. A value without digits reads as
  // 0 and is rejected with port 0.
  uint64_t port = leading_number(value + colon + 1, length - colon - 1, 65535, &digits);
  if (port == 0) return;
  target->address = uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | a[3];
  target->port = static_cast<uint16_t>(port);
  target->enabled = true;
}

void scan_log_words(const char* text, size_t length, LogTarget* target) {
  for_each_word(text, length, [&](const char* word, size_t n) {
    if (n >= 5 && starts_with(word, n, "LOG=", 4)) parse_log_target(word + 4, n - 4, target);
  });
}

WordUse apply_word(const char* word, size_t length, BootSettings* settings) {
  if (starts_with(word, length, "WATCHDOG=", 9) && length > 9) {
    // Saturates far beyond any useful timeout so that seconds × 1000 fits.
    constexpr uint64_t kCap = 1'000'000'000'000'000;
    uint64_t seconds = 0;
    for (size_t i = 9; i < length; ++i) {
      // Non-digits are skipped rather than ending the number, so "3x0" means 30.
      if (!is_digit(word[i])) continue;
      seconds = seconds >= kCap ? kCap : seconds * 10 + static_cast<uint64_t>(word[i] - '0');
      if (seconds > kCap) seconds = kCap;
    }
    // Zero leaves an earlier timeout in force.
    if (seconds != 0) settings->watchdog_seconds = seconds;
  } else if (starts_with(word, length, "IP=", 3)) {
    const char* value = word + 3;
    size_t n = length - 3;
    size_t slash = 0;
    while (slash < n && value[slash] != '/') ++slash;
    uint8_t a[4];
    if (slash < n && parse_address(value, slash, a)) {
      size_t digits;
      // Nothing after the slash reads as prefix 0 and is accepted; 33 stands for everything above
      // 32.
      uint64_t prefix = leading_number(value + slash + 1, n - slash - 1, 33, &digits);
      if (prefix <= 32) {
        configure(&settings->net);
        copy4(settings->net.address, a);
        settings->net.prefix_length = static_cast<uint8_t>(prefix);
      }
    }
  } else if (starts_with(word, length, "GW=", 3)) {
    uint8_t a[4];
    if (parse_address(word + 3, length - 3, a)) {
      configure(&settings->net);
      copy4(settings->net.gateway, a);
    }
  } else if (starts_with(word, length, "REDIRECT=", 9)) {
    parse_redirect(word + 9, length - 9, settings);
  } else if (starts_with(word, length, "DNS=", 4)) {
    uint8_t a[4];
    if (parse_address(word + 4, length - 4, a)) {
      configure(&settings->net);
      copy4(settings->net.dns, a);
    }
  }
  // Sorting looks for "=" anywhere and ignores whether the value parsed, so a malformed "IP=" word
  // still reaches the environment.
  for (size_t i = 0; i < length; ++i) {
    if (word[i] == '=') return WordUse::Environment;
  }
  return WordUse::Argument;
}

}  // namespace kernel::boot
