#pragma once
// The boot command line: words separated by spaces or tabs. "LOG=", "IP=",
// "GW=", "DNS=", "WATCHDOG=" and "REDIRECT=" configure the kernel; every word with "="
// also goes to the program's environment, every other word to its argv.
// Malformed values are ignored silently.

#include <cstddef>
#include <cstdint>

namespace kernel::boot {

constexpr size_t kCommandLineLimit = 4096;

// The log collector named by "LOG=a.b.c.d:port".
struct LogTarget {
  uint32_t address = 0;  // first octet in the most significant byte
  uint16_t port = 0;     // never 0 when enabled
  bool enabled = false;
};

// Static network settings from "IP=", "GW=" and "DNS=".
struct BootNetConfig {
  bool configured = false;
  uint8_t address[4] = {};
  uint8_t gateway[4] = {};
  uint8_t dns[4] = {};
  uint8_t prefix_length = 0;
};

// TCP connections to the ports first..last are taken by the listener of
// port `to` (keeping the port they were made to), from
// "REDIRECT=ports:to", ports a list of ports and ranges ("7700,17601-17615").
// A port forwarder that gives every forwarded port the same one inside the
// machine can make two connections look alike (QEMU's user networking
// keeps the client's own port): one port inside for each keeps them apart.
struct PortRedirect {
  uint16_t first = 0, last = 0, to = 0;
};
constexpr size_t kMaxPortRedirects = 64;

// What the command line set besides argv and the environment.
struct BootSettings {
  BootNetConfig net;
  uint64_t watchdog_seconds = 0;  // 0: off
  PortRedirect redirects[kMaxPortRedirects];
  size_t redirect_count = 0;  // a word that would pass kMaxPortRedirects is ignored whole
};

// Calls visit(word, length) for each word of text[0, length).
template <typename Visit>
void for_each_word(const char* text, size_t length, Visit visit) {
  size_t i = 0;
  while (i < length) {
    while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < length && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) visit(text + start, i - start);
  }
}

// The command line's length: up to the first NUL, at most kCommandLineLimit.
size_t command_line_length(const char* text);

// Four decimal groups of at most 255 read from the start of text, stopping at
// the first byte that is neither digit nor ".".
bool parse_address(const char* text, size_t length, uint8_t out[4]);

// The value of "LOG=": sets target only when address and a non-zero port parse.
void parse_log_target(const char* value, size_t length, LogTarget* target);

// Boot's early pass: every "LOG=" word, the last one winning.
void scan_log_words(const char* text, size_t length, LogTarget* target);

enum class WordUse : uint8_t { Environment, Argument };

// Applies one word of the full pass to settings (the watchdog and network
// words) and says where the word itself goes.
WordUse apply_word(const char* word, size_t length, BootSettings* settings);

}  // namespace kernel::boot
