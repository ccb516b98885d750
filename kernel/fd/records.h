#pragma once
// The records the system calls fill in the caller's memory, and the error
// numbers and constants they interpret.

#include <cstdint>

namespace kernel::fd {

// Error numbers (results are their negation).
enum Errno : int32_t {
  kENOENT = 2,
  kEINTR = 4,
  kEIO = 5,
  kENXIO = 6,
  kEBADF = 9,
  kEAGAIN = 11,
  kENOMEM = 12,
  kEFAULT = 14,
  kEBUSY = 16,
  kEEXIST = 17,
  kEXDEV = 18,
  kENOTDIR = 20,
  kEISDIR = 21,
  kEINVAL = 22,
  kENFILE = 23,
  kEMFILE = 24,
  kENOTTY = 25,
  kEFBIG = 27,
  kENOSPC = 28,
  kESPIPE = 29,
  kEPIPE = 32,
  kERANGE = 34,
  kEDEADLK = 35,
  kENAMETOOLONG = 36,
  kENOSYS = 38,
  kENOTEMPTY = 39,
  kEDESTADDRREQ = 89,
  kEMSGSIZE = 90,
  kENOPROTOOPT = 92,
  kEPROTONOSUPPORT = 93,
  kEOPNOTSUPP = 95,
  kEADDRINUSE = 98,
  kEADDRNOTAVAIL = 99,
  kECONNRESET = 104,
  kEISCONN = 106,
  kENOTCONN = 107,
  kETIMEDOUT = 110,
  kECONNREFUSED = 111,
  kEALREADY = 114,
  kEINPROGRESS = 115,
};

// Access modes: the low two bits of open's flags.
constexpr uint32_t kO_RDONLY = 0;
constexpr uint32_t kO_WRONLY = 1;
constexpr uint32_t kO_RDWR = 2;
constexpr uint32_t kO_ACCMODE = 3;
constexpr uint32_t kO_CREAT = 0x40;
constexpr uint32_t kO_EXCL = 0x80;
constexpr uint32_t kO_TRUNC = 0x200;
constexpr uint32_t kO_APPEND = 0x400;
constexpr uint32_t kO_NONBLOCK = 0x800;
constexpr uint32_t kO_DIRECTORY = 0x10000;

constexpr int16_t kPOLLIN = 0x1;
constexpr int16_t kPOLLOUT = 0x4;
constexpr int16_t kPOLLERR = 0x8;
constexpr int16_t kPOLLHUP = 0x10;
constexpr int16_t kPOLLNVAL = 0x20;

constexpr uint32_t kModeRegular = 0100000;
constexpr uint32_t kModeDirectory = 040000;
constexpr uint32_t kModeCharDevice = 020000;
constexpr uint32_t kModeFifo = 010000;

// The stat record (120 bytes, little-endian); fields a filler does not
// name are 0.
struct StatRecord {
  uint64_t dev;
  uint64_t ino;
  uint64_t nlink;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint32_t padding;
  uint64_t rdev;
  int64_t size;
  int64_t blksize;
  int64_t blocks;  // 512-byte units
  int64_t atime_sec, atime_nsec;
  int64_t mtime_sec, mtime_nsec;
  int64_t ctime_sec, ctime_nsec;
};
static_assert(sizeof(StatRecord) == 120);

inline void clear(StatRecord* record) { *record = StatRecord{}; }

struct PollFd {
  int32_t fd;
  int16_t events;
  int16_t revents;
};
static_assert(sizeof(PollFd) == 8);

// The directory record of getdents: Linux's dirent64 padded to 280 bytes.
constexpr uint64_t kDirRecordSize = 280;
constexpr uint64_t kDirNameLimit = 255;

}  // namespace kernel::fd
