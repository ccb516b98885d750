// Build-time generator of the embedded time-zone database of
// cypher/temporal/zone_database.cpp. Reads the IANA database as Debian's
// tzdata package installs it (the compiled TZif files under one folder, and
// tzdata.zi, which names the release and every zone and link) and writes one
// header holding each distinct TZif file once and the sorted names that refer
// to them. The server then needs no zoneinfo folder on the machine it runs on.
//
// usage: tz_tables <zoneinfo-dir> <oldest-release> <output-header>
// The release embedded is the one installed, so that a build has the zone
// rules of its day; one older than the oldest the tests were written
// against stops the build.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "tz_tables: " << what << "\n";
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path + " (install the tzdata package)");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A release name, "2025b": four digits of the year and one or more letters.
// Returns the key that orders releases ("2025z" before "2025aa").
std::tuple<std::string, size_t, std::string> release_key(const std::string& release) {
  const bool year = release.size() > 4 && std::all_of(release.begin(), release.begin() + 4,
                                                      [](char c) { return c >= '0' && c <= '9'; });
  const bool letters =
      year && std::all_of(release.begin() + 4, release.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!letters) fail("not a time-zone database release: '" + release + "'");
  return {release.substr(0, 4), release.size() - 4, release.substr(4)};
}

// The names of tzdata.zi: "Z <name> ..." lines are zones, "L <target> <name>"
// lines links. The first line names the release, "# version 2025b", which
// is returned in `release`; one older than `oldest` stops the build.
std::vector<std::string> zone_names(const std::string& dir, const std::string& oldest, std::string& release) {
  std::istringstream in(read_file(dir + "/tzdata.zi"));
  std::string line;
  std::getline(in, line);
  constexpr std::string_view kVersion = "# version ";
  if (!line.starts_with(kVersion)) fail("tzdata.zi names no release: '" + line + "'");
  release = line.substr(kVersion.size());
  if (release_key(release) < release_key(oldest))
    fail("tzdata.zi is of release " + release + ", older than " + oldest + " (update the tzdata package)");
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, first, second;
    words >> kind >> first >> second;
    if (kind == "Z")
      names.push_back(first);
    else if (kind == "L")
      names.push_back(second);
  }
  if (names.empty()) fail("tzdata.zi names no zones");
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) fail("tzdata.zi names a zone twice");
  return names;
}

// Only the shape the server's reader depends on is checked here: the magic, a
// version with 64-bit data, and the footer line. The reader checks the rest,
// and a test reads every embedded zone.
void check_tzif(const std::string& name, const std::string& bytes) {
  if (bytes.size() < 44 || bytes.compare(0, 4, "TZif") != 0) fail(name + " is not a TZif file");
  if (bytes[4] < '2') fail(name + " has no 64-bit data (TZif version 1)");
  if (bytes.back() != '\n') fail(name + " has no footer");
}

// One C++ string literal per line of source: printable ASCII as itself, every
// other byte as a three-digit octal escape, which no following digit can
// extend.
void write_literal(std::ostream& out, const std::string& bytes) {
  constexpr size_t kLineBytes = 40;
  for (size_t i = 0; i < bytes.size(); i += kLineBytes) {
    out << "    \"";
    for (size_t j = i; j < std::min(bytes.size(), i + kLineBytes); ++j) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
        out << static_cast<char>(c);
      } else {
        const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                              static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7)), 0};
        out << octal;
      }
    }
    out << "\"\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: tz_tables <zoneinfo-dir> <oldest-release> <output-header>");
  const std::string dir = argv[1];
  const std::string oldest = argv[2];

  std::string release;
  const std::vector<std::string> names = zone_names(dir, oldest, release);
  std::vector<std::string> blobs;
  std::map<std::string, size_t> blob_index;
  std::vector<std::pair<std::string, size_t>> entries;
  for (const auto& name : names) {
    if (name.find_first_of("\"\\") != std::string::npos) fail("unexpected character in zone name " + name);
    std::string bytes = read_file(dir + "/" + name);
    check_tzif(name, bytes);
    auto [it, added] = blob_index.emplace(bytes, blobs.size());
    if (added) blobs.push_back(std::move(bytes));
    entries.emplace_back(name, it->second);
  }

  std::ostringstream out;
  out << "// Generated by cypher/temporal/generator from the IANA time-zone database,\n"
      << "// release " << release << ". Do not edit.\n\n"
      << "#pragma once\n\n#include <cstdint>\n#include <string_view>\n\n"
      << "namespace cypher::temporal::tz_tables {\n\n"
      << "inline constexpr std::string_view kRelease = \"" << release << "\";\n\n";
  for (size_t i = 0; i < blobs.size(); ++i) {
    out << "inline constexpr char kZone" << i << "[] =\n";
    write_literal(out, blobs[i]);
    out << "    ;\n";
  }
  out << "\n// Each distinct TZif file (sizeof counts the literal's terminating NUL).\n"
      << "inline constexpr std::string_view kFiles[] = {\n";
  for (size_t i = 0; i < blobs.size(); ++i) out << "    {kZone" << i << ", sizeof(kZone" << i << ") - 1},\n";
  out << "};\n\nstruct NamedZone {\n  std::string_view name;\n  uint16_t file;\n};\n\n"
      << "// Every zone and link name, in byte-wise order.\n"
      << "inline constexpr NamedZone kNames[] = {\n";
  for (const auto& [name, index] : entries) out << "    {\"" << name << "\", " << index << "},\n";
  out << "};\n\n}  // namespace cypher::temporal::tz_tables\n";

  if (blobs.size() > 65535) fail("too many distinct zones for the table");
  std::ofstream file(argv[3], std::ios::binary);
  file << out.str();
  if (!file.flush()) fail(std::string("cannot write ") + argv[3]);
  return 0;
}
