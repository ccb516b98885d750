// Build-time generator of the Unicode tables in core/unicode. Reads the
// Unicode Character Database as Debian's unicode-data package installs it and
// writes one header of sorted arrays. A host program rather than a script, so
// a build machine needs nothing beyond the compiler.
//
// usage: unicode_tables <ucd-dir> <expected-version> <output-header>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "unicode_tables: " << what << "\n";
  std::exit(1);
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

uint32_t hex(const std::string& s) {
  try {
    return static_cast<uint32_t>(std::stoul(trim(s), nullptr, 16));
  } catch (...) {
    fail("bad code point '" + s + "'");
  }
}

std::vector<uint32_t> hex_list(const std::string& s) {
  std::vector<uint32_t> out;
  std::istringstream in(s);
  std::string word;
  while (in >> word) out.push_back(hex(word));
  return out;
}

std::ifstream open(const std::string& dir, const std::string& name, const std::string& version) {
  std::ifstream in(dir + "/" + name);
  if (!in) fail("cannot read " + dir + "/" + name + " (install the unicode-data package)");
  std::string first;
  std::getline(in, first);
  // Every file names its version on the first line: "# PropList-15.0.0.txt".
  const std::string stem = name.substr(0, name.find('.'));
  if (first != "# " + stem + "-" + version + ".txt")
    fail(name + " is not of Unicode " + version + ": '" + first + "'");
  return in;
}

// Lines of a property file: "0009..000D    ; White_Space # ...".
std::set<uint32_t> property(const std::string& dir, const std::string& file, const std::string& name,
                            const std::string& version) {
  std::ifstream in = open(dir, file, version);
  std::set<uint32_t> out;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    auto fields = split(line, ';');
    if (fields.size() < 2 || trim(fields[1]) != name) continue;
    std::string range = trim(fields[0]);
    size_t dots = range.find("..");
    uint32_t first = hex(range.substr(0, dots));
    uint32_t last = dots == std::string::npos ? first : hex(range.substr(dots + 2));
    for (uint32_t c = first; c <= last; ++c) out.insert(c);
  }
  return out;
}

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

Ranges to_ranges(const std::set<uint32_t>& cps) {
  Ranges out;
  for (uint32_t c : cps) {
    if (!out.empty() && out.back().second + 1 == c)
      out.back().second = c;
    else
      out.emplace_back(c, c);
  }
  return out;
}

void emit_ranges(std::ostream& out, const std::string& name, const Ranges& ranges) {
  out << "inline constexpr CodeRange " << name << "[] = {\n";
  for (auto [a, b] : ranges) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "  {0x%04X, 0x%04X},\n", a, b);
    out << buf;
  }
  out << "};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: unicode_tables <ucd-dir> <expected-version> <output-header>");
  const std::string dir = argv[1];
  const std::string version = argv[2];

  // UnicodeData.txt: general category and simple case mappings. It has no
  // version line; the other files pin the version.
  std::map<uint32_t, std::string> category;  // assigned code points only
  std::map<uint32_t, std::vector<uint32_t>> lower, upper;
  {
    std::ifstream in(dir + "/UnicodeData.txt");
    if (!in) fail("cannot read " + dir + "/UnicodeData.txt (install the unicode-data package)");
    std::string line;
    uint32_t range_first = 0;
    while (std::getline(in, line)) {
      auto f = split(line, ';');
      if (f.size() < 15) continue;
      uint32_t cp = hex(f[0]);
      const std::string& name = f[1];
      if (name.ends_with(", First>")) {
        range_first = cp;
        continue;
      }
      uint32_t first = name.ends_with(", Last>") ? range_first : cp;
      for (uint32_t c = first; c <= cp; ++c) category[c] = f[2];
      if (!f[12].empty()) upper[cp] = {hex(f[12])};
      if (!f[13].empty()) lower[cp] = {hex(f[13])};
    }
  }

  // SpecialCasing.txt: unconditional full mappings replace the simple ones.
  // Conditional lines are language-specific, except Final_Sigma, which the
  // lower-casing code applies itself.
  {
    std::ifstream in = open(dir, "SpecialCasing.txt", version);
    std::string line;
    while (std::getline(in, line)) {
      line = line.substr(0, line.find('#'));
      auto f = split(line, ';');
      if (f.size() < 4) continue;
      if (f.size() >= 5 && !trim(f[4]).empty()) continue;
      uint32_t cp = hex(f[0]);
      auto lo = hex_list(f[1]);
      auto up = hex_list(f[3]);
      if (lo != std::vector<uint32_t>{cp})
        lower[cp] = lo;
      else
        lower.erase(cp);
      if (up != std::vector<uint32_t>{cp})
        upper[cp] = up;
      else
        upper.erase(cp);
    }
  }

  const auto white_space = property(dir, "PropList.txt", "White_Space", version);
  const auto cased = property(dir, "DerivedCoreProperties.txt", "Cased", version);
  const auto case_ignorable = property(dir, "DerivedCoreProperties.txt", "Case_Ignorable", version);

  // Not printable: controls, format characters, surrogates, private use,
  // unassigned code points, and separators other than the ASCII space.
  std::set<uint32_t> unprintable;
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
    auto it = category.find(c);
    if (it == category.end()) {
      unprintable.insert(c);
      continue;
    }
    const std::string& gc = it->second;
    if (gc == "Cc" || gc == "Cf" || gc == "Cs" || gc == "Co" || (gc[0] == 'Z' && c != 0x20))
      unprintable.insert(c);
  }

  std::ofstream out(argv[3]);
  if (!out) fail(std::string("cannot write ") + argv[3]);
  out << "// Generated by core/unicode/generator from the Unicode Character Database " << version
      << ". Do not edit.\n#pragma once\n\n#include <cstdint>\n\nnamespace core::unicode::tables {\n\n";
  out << "inline constexpr char kVersion[] = \"" << version << "\";\n\n";
  out << "struct CodeRange { char32_t first; char32_t last; };\n";
  out << "// A code point's case mapping: `length` code points of kMappingPool from `offset`.\n";
  out << "struct CaseMapping { char32_t code_point; uint16_t offset; uint8_t length; };\n\n";

  std::vector<uint32_t> pool;
  auto emit_mapping = [&](const std::string& name, const std::map<uint32_t, std::vector<uint32_t>>& table) {
    out << "inline constexpr CaseMapping " << name << "[] = {\n";
    for (const auto& [cp, to] : table) {
      if (pool.size() + to.size() > 0xFFFF || to.size() > 255) fail("case mapping pool overflow");
      char buf[80];
      std::snprintf(buf, sizeof buf, "  {0x%04X, %zu, %zu},\n", cp, pool.size(), to.size());
      out << buf;
      pool.insert(pool.end(), to.begin(), to.end());
    }
    out << "};\n\n";
  };
  emit_mapping("kLower", lower);
  emit_mapping("kUpper", upper);
  out << "inline constexpr char32_t kMappingPool[] = {\n";
  for (size_t i = 0; i < pool.size(); ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X,", pool[i]);
    out << (i % 10 == 0 ? "  " : " ") << buf << (i % 10 == 9 ? "\n" : "");
  }
  out << "\n};\n\n";
  emit_ranges(out, "kWhiteSpace", to_ranges(white_space));
  emit_ranges(out, "kCased", to_ranges(cased));
  emit_ranges(out, "kCaseIgnorable", to_ranges(case_ignorable));
  emit_ranges(out, "kUnprintable", to_ranges(unprintable));
  out << "}  // namespace core::unicode::tables\n";
  if (!out) fail(std::string("cannot write ") + argv[3]);
  return 0;
}
