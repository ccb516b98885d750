// The disk program: files on "/data" as the server uses them, checked by
// lines that are the same wherever it runs correctly (on Linux it works in
// a directory given on the command line).
//   disk_files write DIR   4 MiB written as a save does (new file, fsync,
//                          rename over, fsync of the directory), its SHA-256
//   disk_files read DIR    the same file read back, its SHA-256
//   disk_files many DIR    1000 files created, listed and removed
//   disk_files churn DIR   the 4 MiB save, then small saves without end
//                          (for a machine killed while it commits)
//   disk_files check DIR   after such a kill: the 4 MiB file read back, each
//                          small save whole, then the 4 MiB save again
//   disk_files open-at-exit DIR   ends with two files open: one written and
//                                 never closed, one unlinked while open
//   disk_files after-exit DIR     at the next boot: the first reads back
//                                 whole, the blocks of both are free again

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/programs/shim/heap_shim.h"

namespace {
namespace fs = std::filesystem;

constexpr size_t kBlobBytes = 4 * 1024 * 1024;

// SHA-256 (FIPS 180-4), for the line that proves the bytes survived.
class Sha256 {
 public:
  void update(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      block_[used_++] = data[i];
      if (used_ == 64) {
        compress();
        used_ = 0;
      }
    }
    bits_ += static_cast<uint64_t>(n) * 8;
  }
  std::string hex() {
    uint64_t bits = bits_;
    uint8_t pad = 0x80;
    update(&pad, 1);
    uint8_t zero = 0;
    while (used_ != 56) update(&zero, 1);
    for (int i = 7; i >= 0; --i) {
      uint8_t b = static_cast<uint8_t>(bits >> (8 * i));
      update(&b, 1);
    }
    std::string out;
    char digits[9];
    for (uint32_t h : h_) {
      std::snprintf(digits, sizeof digits, "%08x", h);
      out += digits;
    }
    return out;
  }

 private:
  static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  void compress() {
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = static_cast<uint32_t>(block_[4 * i]) << 24 | static_cast<uint32_t>(block_[4 * i + 1]) << 16 |
             static_cast<uint32_t>(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    uint32_t add[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) h_[i] += add[i];
  }

  uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t block_[64] = {};
  size_t used_ = 0;
  uint64_t bits_ = 0;
};

// The same 4 MiB everywhere.
std::vector<uint8_t> blob() {
  std::vector<uint8_t> bytes(kBlobBytes);
  uint64_t x = 0x9E3779B97F4A7C15;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

bool sync_directory(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// A save: a new file written whole and synced, renamed over the old one,
// the directory synced.
bool save(const fs::path& dir, const std::string& name, const uint8_t* data, size_t n) {
  fs::path temporary = dir / (name + ".tmp");
  int fd = open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, data + done, n - done < 65536 ? n - done : 65536);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  bool ok = done == n && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok && rename(temporary.c_str(), (dir / name).c_str()) == 0 && sync_directory(dir);
}

int write_blob(const fs::path& dir) {
  std::vector<uint8_t> bytes = blob();
  bool saved = save(dir, "blob", bytes.data(), bytes.size());
  Sha256 sum;
  sum.update(bytes.data(), bytes.size());
  std::printf("disk_files: saved %zu bytes: %s, sha256 %s\n", bytes.size(), saved ? "yes" : "no",
              sum.hex().c_str());
  return saved ? 0 : 1;
}

int read_blob(const fs::path& dir) {
  int fd = open((dir / "blob").c_str(), O_RDONLY);
  std::vector<uint8_t> bytes(kBlobBytes + 1);
  size_t got = 0;
  if (fd >= 0) {
    ssize_t r;
    while ((r = read(fd, bytes.data() + got, bytes.size() - got)) > 0) got += static_cast<size_t>(r);
    close(fd);
  }
  Sha256 sum;
  sum.update(bytes.data(), got);
  std::printf("disk_files: read back %zu bytes, sha256 %s\n", got, sum.hex().c_str());
  return got == kBlobBytes ? 0 : 1;
}

int many(const fs::path& dir) {
  fs::path where = dir / "many";
  std::error_code error;
  fs::create_directory(where, error);
  int made = 0;
  for (int i = 0; i < 1000; ++i) {
    int fd = open((where / ("file-" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) break;
    std::string text = std::to_string(i);
    made += write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 1 : 0;
    close(fd);
  }
  size_t listed = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(where, error))
    listed += entry.is_regular_file() ? 1 : 0;
  std::printf("disk_files: created %d files, listed %zu\n", made, listed);
  size_t removed = 0;
  for (int i = 0; i < 1000; ++i) removed += fs::remove(where / ("file-" + std::to_string(i)), error) ? 1 : 0;
  bool empty = fs::is_empty(where, error) && fs::remove(where, error);
  std::printf("disk_files: removed %zu, the directory empty and gone: %s\n", removed, empty ? "yes" : "no");
  return made == 1000 && listed == 1000 && removed == 1000 && empty ? 0 : 1;
}

constexpr size_t kChurnBytes = 20000;
constexpr int kChurnFiles = 7;

// Round r writes byte i of its file as (r + i) mod 256.
void fill_round(std::vector<uint8_t>& bytes, int round) {
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(round + i);
}

int churn(const fs::path& dir) {
  if (write_blob(dir) != 0) return 1;
  std::vector<uint8_t> bytes(kChurnBytes);
  for (int round = 0; round < 100000; ++round) {
    fill_round(bytes, round);
    if (!save(dir, "churn-" + std::to_string(round % kChurnFiles), bytes.data(), bytes.size())) {
      std::printf("disk_files: a save failed\n");
      return 1;
    }
    if (round == 20) {
      std::printf("disk_files: churning\n");
      std::fflush(stdout);
    }
  }
  return 0;
}

// A save cut by the kill leaves its file as one whole round, the one before
// or its own: every file of the churn was saved before "churning" was
// printed, so all must be there.
bool whole_round(const fs::path& file) {
  int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<uint8_t> bytes(kChurnBytes + 1);
  size_t got = 0;
  ssize_t r;
  while (got < bytes.size() && (r = read(fd, bytes.data() + got, bytes.size() - got)) > 0)
    got += static_cast<size_t>(r);
  close(fd);
  if (got != kChurnBytes) return false;
  for (size_t i = 0; i < kChurnBytes; ++i)
    if (bytes[i] != static_cast<uint8_t>(bytes[0] + i)) return false;
  return true;
}

int check(const fs::path& dir) {
  int status = read_blob(dir);
  int whole = 0;
  for (int k = 0; k < kChurnFiles; ++k) whole += whole_round(dir / ("churn-" + std::to_string(k))) ? 1 : 0;
  std::printf("disk_files: %d of %d churned saves whole\n", whole, kChurnFiles);
  if (whole != kChurnFiles) status = 1;
  return write_blob(dir) != 0 ? 1 : status;
}

// Files that the program leaves open when it exits are closed by the exit,
// as on Linux: what was written to them stays, and a file unlinked while
// open gives its blocks back. The free count before them goes to a file of
// its own, for the next boot to compare.
constexpr char kLeftOpen[] = "written and never closed";
constexpr size_t kHeldBytes = 1 << 20;

uint64_t free_blocks(const fs::path& dir) {
  struct statvfs s {};
  return statvfs(dir.c_str(), &s) == 0 ? s.f_bfree : 0;
}

int open_at_exit(const fs::path& dir) {
  fs::path where = dir / "open-at-exit";
  std::error_code error;
  fs::create_directory(where, error);
  int kept = open((where / "kept").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  int held = open((where / "held").c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
  int record = open((where / "free").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  // Measured with the three names in place and no data yet.
  std::string before = std::to_string(free_blocks(dir));
  bool ok = kept >= 0 && held >= 0 && record >= 0 &&
            write(record, before.data(), before.size()) == static_cast<ssize_t>(before.size()) &&
            fsync(record) == 0 && close(record) == 0;
  std::vector<uint8_t> bytes = blob();
  ok = ok && write(kept, kLeftOpen, sizeof kLeftOpen - 1) == static_cast<ssize_t>(sizeof kLeftOpen - 1);
  ok = ok && write(held, bytes.data(), kHeldBytes) == static_cast<ssize_t>(kHeldBytes) && fsync(held) == 0 &&
       unlink((where / "held").c_str()) == 0;
  std::printf("disk_files: two files left open at the exit, one of them unlinked: %s\n", ok ? "yes" : "no");
  return ok ? 0 : 1;
}

int after_exit(const fs::path& dir) {
  fs::path where = dir / "open-at-exit";
  std::string kept, before;
  {
    std::ifstream in(where / "kept", std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  {
    std::ifstream in(where / "free", std::ios::binary);
    in >> before;
  }
  std::error_code error;
  bool removed = fs::remove(where / "kept", error) && fs::remove(where / "free", error);
  bool whole = kept == kLeftOpen;
  bool freed = removed && before == std::to_string(free_blocks(dir));
  fs::remove(where, error);
  std::printf("disk_files: the file written and never closed reads back whole: %s\n", whole ? "yes" : "no");
  std::printf("disk_files: the blocks of both files left open are free again: %s\n", freed ? "yes" : "no");
  return whole && freed ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  fs::path dir = argc > 2 ? argv[2] : "/data";
  if (mode == "write") return write_blob(dir);
  if (mode == "read") return read_blob(dir);
  if (mode == "many") return many(dir);
  if (mode == "churn") return churn(dir);
  if (mode == "check") return check(dir);
  if (mode == "open-at-exit") return open_at_exit(dir);
  if (mode == "after-exit") return after_exit(dir);
  std::printf("usage: disk_files write|read|many|churn|check|open-at-exit|after-exit [DIR]\n");
  return 2;
}
