/*
 * Takes the bootstrap processor from the PVH entry to the running program. main() calls the set-up
 * steps in a fixed order, as later ones use what earlier ones made: the clock rate feeds the
 * timer, pages feed the heap, and the block device carries the file system. The command line is
 * copied into a static buffer early, scanned once for log settings, and parsed in full after
 * interrupts are on, when heap and network are ready for it. Failures of memory, TLS or heap
 * set-up stop the machine, while an absent disk or entropy device is tolerated.
 */
#include "kernel/boot/boot.h"

#include <atomic>
#include <new>

#include "kernel/acpi/machine.h"
#include "kernel/arch/x86_64/apic.h"
#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/descriptors.h"
#include "kernel/arch/x86_64/extended_state.h"
#include "kernel/arch/x86_64/panic.h"
#include "kernel/arch/x86_64/program_entry.h"
#include "kernel/arch/x86_64/reset.h"
#include "kernel/arch/x86_64/serial.h"
#include "kernel/boot/status_tasks.h"
#include "kernel/clock/clock.h"
#include "kernel/drivers/virtio/entropy.h"
#include "kernel/fd/fd_table.h"
#include "kernel/fs/disk/disk_fs.h"
#include "kernel/fs/disk/format.h"
#include "kernel/fs/disk/machine_disk.h"
#include "kernel/heap/global.h"
#include "kernel/interrupts/dispatch.h"
#include "kernel/io/blk_mq.h"
#include "kernel/linux_abi/loader.h"
#include "kernel/logging/kprint.h"
#include "kernel/mm/pages.h"
#include "kernel/mm/paging.h"
#include "kernel/net/machine.h"
#include "kernel/net/net_state.h"
#include "kernel/net/tcp/table.h"
#include "kernel/net/tcp_socket.h"
#include "kernel/pci/config.h"
#include "kernel/pci/scan.h"
#include "kernel/sched/core_local.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/task.h"
#include "kernel/sched/tls.h"
#include "kernel/smp/smp.h"
#include "kernel/syscalls/syscalls.h"

extern "C" {
// Symbols whose addresses carry the meaning; they are used as bounds and nothing is stored in the
// objects themselves.
extern char __image_end[];
extern char __boot_stack_bottom[];
extern char __boot_stack_top[];
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
}

namespace kernel::boot {

LogTarget log_target;
BootNetConfig net_config;

namespace {
namespace x86 = arch::x86_64;
using logging::kprint;

// Laid out by the PVH boot protocol, not by this kernel, so the order and width of the fields must
// stay; the assertion below catches a change of size.
struct [[gnu::packed]] StartInfo {
  uint32_t magic;
  uint32_t version;
  uint32_t flags;
  uint32_t nr_modules;
  uint64_t modlist_paddr;
  uint64_t cmdline_paddr;
  uint64_t rsdp_paddr;
  uint64_t memmap_paddr;
  uint32_t memmap_entries;
  uint32_t reserved;
};
static_assert(sizeof(StartInfo) == 56);

struct [[gnu::packed]] MemmapEntry {
  uint64_t addr;
  uint64_t size;
  uint32_t type;
  uint32_t reserved;
};

constexpr uint64_t kUsableRam = 1;
// 256 pages of 4 KiB: the first 1 MiB, kept from the allocator.
constexpr uint64_t kLowMemoryPages = 256;

char command_line[kCommandLineLimit];
size_t command_line_size = 0;

// Must run before init_memory, which lets the allocator hand out RAM and unmaps page 0; the text
// is read at its physical address. With no command line the size stays 0 and later passes find no
// words.
void copy_command_line(const StartInfo& info) {
  if (info.cmdline_paddr == 0) return;
  const char* text = reinterpret_cast<const char*>(info.cmdline_paddr);
  command_line_size = command_line_length(text);
  for (size_t i = 0; i < command_line_size; ++i) command_line[i] = text[i];
}

void init_memory(const StartInfo& info) {
  mm::PageAllocator& pages = mm::page_allocator();
  if (info.memmap_paddr != 0) {
    const auto* entries = reinterpret_cast<const MemmapEntry*>(info.memmap_paddr);
    for (uint32_t i = 0; i < info.memmap_entries; ++i) {
      if (entries[i].type == kUsableRam) pages.add_usable_range(entries[i].addr, entries[i].size);
    }
  }
  // Rounds up so that a partly used last page is reserved too: an image end of 0x250001 gives
  // 0x251 = 593 pages. The count starts at address 0, so the reservation covers everything below
  // the image as well.
  uint64_t image_pages = (reinterpret_cast<uint64_t>(__image_end) + mm::kPageSize - 1) / mm::kPageSize;
  pages.reserve(0, kLowMemoryPages);
  pages.reserve(0, image_pages);
  // A null pointer's touch faults instead of reading or writing the first
  // page (nothing reads the start info after this); read-only pages hold
  // at ring 0 too.
  if (mm::map_pages(0, mm::kPageSize, 0) != 0) arch::x86_64::panic("cannot unmap the null page");
  x86::write_cr0(x86::read_cr0() | x86::kCr0WriteProtect);
  // 256 pages of 4 KiB make 1 MB, so 131,072 pages print as 512 MB.
  kprint("Dorvani: memory manager initialized ({} MB, {} pages free)\n", pages.total_pages() / 256,
         pages.free_page_count());
}

// The boot context's thread-local block: the image's template, then the
// thread pointer, which points at itself.
void init_tls() {
  sched::TlsBlock tls = sched::make_tls_block();
  if (tls.block == 0) arch::x86_64::panic("TLS: out of memory");
  if (!x86::has_fsgsbase()) {
    x86::serial_write_raw("FATAL: CPU does not support FSGSBASE\n");
    x86::reset_machine();
  }
  // The enabling must come before write_fs_base: the FS base instructions fault as invalid opcodes
  // until CR4 allows them.
  x86::enable_fsgsbase();
  x86::write_fs_base(tls.thread_pointer);
  kprint("Dorvani: TLS initialized\n");
}

// Takes one contiguous run of pages, so it needs init_memory first; a base of 0 means that no such
// run was free.
void init_heap() {
  uint64_t base = mm::page_allocator().alloc_run(heap::kInitialHeapPages);
  if (base == 0) arch::x86_64::panic("heap: out of memory");
  if (!heap::init_heaps(base, heap::kInitialHeapPages)) arch::x86_64::panic("heap: claim failed");
  kprint("Dorvani: heap initialized\n");
}

// Takes a length because words in the command line are not null-terminated; the extra byte holds
// the terminator added here. The copies are not freed in this code, since argv and envp go to a
// program that does not return.
char* heap_copy(const char* text, size_t length) {
  auto* copy = static_cast<char*>(heap::global_alloc(1, length + 1));
  if (copy == nullptr) arch::x86_64::panic("command line: out of memory");
  for (size_t i = 0; i < length; ++i) copy[i] = text[i];
  copy[length] = 0;
  return copy;
}

void print_wall_clock(const clock::RtcTime& t) {
  if (!t.valid) {
    kprint("RTC: not available (CMOS not emulated)\n");
    return;
  }
  kprint("RTC: {}-{}-{} {}:{}:{} UTC\n", t.year, lib::Pad2{t.month}, lib::Pad2{t.day}, lib::Pad2{t.hour},
         lib::Pad2{t.minute}, lib::Pad2{t.second});
}

void print_extended_state(const x86::ExtendedStateSetup& setup) {
  using Outcome = x86::ExtendedStateSetup::Outcome;
  switch (setup.outcome) {
    case Outcome::Unsupported:
      kprint("XSAVE: not supported, using FXSAVE (512 bytes)\n");
      return;
    case Outcome::BadSize:
      kprint("XSAVE: CPUID 0x0D returned size={}, falling back to FXSAVE\n", setup.reported_size);
      return;
    case Outcome::Enabled:
      kprint("XSAVE: enabled, XCR0=0x{}, save area={} bytes (AVX={})\n", lib::Hex{x86::extended_state.xcr0},
             setup.reported_size, setup.avx ? "yes" : "no");
      return;
  }
}

// The virtio block device, when the machine has one (at most once): the
// disk the file system mounts. Without one the system runs without "/data".
void init_disk() {
  static std::atomic<bool> done{false};
  // The exchange lets the first caller through and turns later ones away, so the device is not set
  // up twice.
  if (done.exchange(true)) return;
  pci::ScanResult found = pci::scan(pci::kBlock);
  if (found.found != 0) (void)io::blk_mq::init_disk(found);
}

}  // namespace

// Weak, so an image's own definition replaces it at link time. It stands outside the unnamed
// namespaces because a weak symbol needs external linkage.
[[gnu::weak]] bool image_mounts_disk_fs() { return true; }

namespace {

// The block layer's disk as DorvaniFS's device: blocks of 8 sectors, a
// device error as EIO.
class BlockLayerDevice final : public fs::disk::BlockDevice {
 public:
  explicit BlockLayerDevice(io::blk_mq::BlockDevice* device) : device_(device) {}
  // Rounds down: a disk of 1,003 sectors has 125 blocks, and its last 3 sectors are not offered.
  [[nodiscard]] uint64_t block_count() const override {
    return device_->capacity() / fs::disk::kSectorsPerBlock;
  }
  // Reads block by block: block 5 with count 2 reads from sectors 40 and 48 into the first and
  // second block of out. An error ends the loop, and blocks read before it have already changed
  // out.
  int32_t read(uint64_t block, uint64_t count, void* out) override {
    auto* bytes = static_cast<uint8_t*>(out);
    for (uint64_t i = 0; i < count; ++i) {
      if (device_->read((block + i) * fs::disk::kSectorsPerBlock, bytes + i * fs::disk::kBlockSize) !=
          io::blk_mq::BlkError::None)
        return -fd::kEIO;
    }
    return 0;
  }
  // Unlike read, hands the whole range to the device in one call, with the length in bytes.
  int32_t write(uint64_t block, uint64_t count, const void* data) override {
    return device_->write(block * fs::disk::kSectorsPerBlock, data, count * fs::disk::kBlockSize) ==
                   io::blk_mq::BlkError::None
               ? 0
               : -fd::kEIO;
  }
  int32_t flush() override { return device_->flush() == io::blk_mq::BlkError::None ? 0 : -fd::kEIO; }

 private:
  io::blk_mq::BlockDevice* device_;
};

// DorvaniFS on the machine's disk, when it has one: mounted from the primary
// or backup superblock, or formatted.
void init_disk_fs() {
  // Installed before the checks for a disk, so the watchdog can report the lock on a machine
  // without one too. The probe answers true for a free lock; otherwise it stores the location that
  // holds it.
  interrupts::set_watchdog_disk_probe([](uint16_t* holder) {
    fs::disk::DiskFsLock& lock = fs::disk::disk_fs().lock;
    if (lock.probe()) return true;
    *holder = lock.holder();
    return false;
  });
  io::blk_mq::BlockDevice* device = io::blk_mq::disk();
  if (device == nullptr || !image_mounts_disk_fs()) return;
  // When the allocation fails, the boot goes on without mounting the disk.
  auto* adapter = new (std::nothrow) BlockLayerDevice(device);
  if (adapter != nullptr) fs::disk::mount_machine_disk(adapter);
}

// The virtio entropy device, when the machine has one; else RDRAND serves.
void init_entropy() {
  pci::ScanResult found = pci::scan(pci::kEntropySource);
  if (found.found == 0) return;
  // Read only on failure, to name the cause in the log.
  const char* reason = nullptr;
  if (drivers::virtio::init_entropy(found.transport, &reason)) {
    kprint("Dorvani: virtio-rng initialized\n");
  } else {
    kprint("Dorvani: virtio-rng init failed: {}\n", reason);
  }
}

struct Vectors {
  char** argv;
  char** envp;
  int argc;
};

// Every word gets a heap copy; at most one entry per word plus argv[0] and
// the two terminators.
Vectors parse_command_line() {
  size_t words = 0;
  // First pass, just to count: the arrays are sized before the second pass fills them. Two words
  // give argv 4 slots and envp 3, enough even if both words land in the same array.
  for_each_word(command_line, command_line_size, [&](const char*, size_t) { ++words; });
  auto** argv = static_cast<char**>(heap::global_alloc(8, (words + 2) * sizeof(char*)));
  auto** envp = static_cast<char**>(heap::global_alloc(8, (words + 1) * sizeof(char*)));
  if (argv == nullptr || envp == nullptr) arch::x86_64::panic("command line: out of memory");
  size_t argc = 0, envc = 0;
  argv[argc++] = heap_copy("dorvani", 7);
  BootSettings settings;
  for_each_word(command_line, command_line_size, [&](const char* word, size_t n) {
    // apply_word reports the use of a word but not which setting it changed, so arming is noticed
    // by comparing the value before and after. A word that repeats the same timeout does not arm
    // again.
    uint64_t armed_before = settings.watchdog_seconds;
    WordUse use = apply_word(word, n, &settings);
    if (settings.watchdog_seconds != armed_before) {
      sched::watchdog_timeout_ms = settings.watchdog_seconds * 1000;
      // Idle time counts from the moment of arming, not from the start of the boot.
      sched::watchdog_last_progress_ms.store(clock::uptime_ms());
      kprint("Dorvani: watchdog armed ({}s timeout)\n", settings.watchdog_seconds);
    }
    // Words that the kernel took as settings are copied as well, so the program sees the whole
    // line, split between argv and envp.
    char* copy = heap_copy(word, n);
    if (use == WordUse::Environment) {
      envp[envc++] = copy;
    } else {
      argv[argc++] = copy;
    }
  });
  argv[argc] = nullptr;
  envp[envc] = nullptr;
  if (settings.net.configured) {
    // Copied only when configured, so net_config otherwise keeps its initial state.
    net_config = settings.net;
    const BootNetConfig& c = net_config;
    kprint("Dorvani: net config IP={}.{}.{}.{}/{} GW={}.{}.{}.{} DNS={}.{}.{}.{}\n", c.address[0],
           c.address[1], c.address[2], c.address[3], c.prefix_length, c.gateway[0], c.gateway[1],
           c.gateway[2], c.gateway[3], c.dns[0], c.dns[1], c.dns[2], c.dns[3]);
    net::publish_static_config(
        net::StaticConfig{true, net::Ipv4Cidr{net::Ipv4Address::load(c.address), c.prefix_length},
                          net::Ipv4Address::load(c.gateway), net::Ipv4Address::load(c.dns)});
  }
  static_assert(kMaxPortRedirects <= net::tcp::kMaxRedirects, "the table takes every range the line keeps");
  for (size_t i = 0; i < settings.redirect_count; ++i) {
    const PortRedirect& r = settings.redirects[i];
    (void)net::socket::tcp_redirect(r.first, r.last, r.to);
    if (r.first == r.last)
      kprint("Dorvani: TCP port {} goes to the listener of {}\n", r.first, r.to);
    else
      kprint("Dorvani: TCP ports {}-{} go to the listener of {}\n", r.first, r.last, r.to);
  }
  kprint("Dorvani: cmdline parsed ({} args)\n", argc);
  return Vectors{argv, envp, static_cast<int>(argc)};
}
}  // namespace

void main(uint64_t start_info) {
  // Constructors of global objects run first, before any code below can use such an object.
  for (auto** init = __init_array_start; init != __init_array_end; ++init) (*init)();

  // Serial comes before the remaining set-up so that each later step can log its progress.
  x86::serial_init();
  kprint("Dorvani: serial initialized\n");
  x86::setup_bsp_gdt();
  kprint("Dorvani: GDT loaded\n");
  x86::load_idt();
  kprint("Dorvani: IDT loaded\n");

  const auto& info = *reinterpret_cast<const StartInfo*>(start_info);
  if (start_info == 0 || info.magic != kStartInfoMagic) arch::x86_64::panic("invalid hvm_start_info magic");
  kprint("Dorvani: PVH magic validated\n");
  copy_command_line(info);
  // Log settings are picked out ahead of the full parse, which needs the heap; json_log_ready
  // below depends on them.
  scan_log_words(command_line, command_line_size, &log_target);
  acpi::discover(info.rsdp_paddr);

  clock::TscChoice tsc = clock::calibrate_tsc();
  kprint("Dorvani: TSC calibrated ({} MHz) via {}\n", tsc.hz / 1'000'000, tsc.source);
  print_wall_clock(clock::read_wall_clock());
  logging::json_log_ready = log_target.enabled;

  // The last use of info: its memory may be handed out or unmapped from here on.
  init_memory(info);
  init_tls();
  init_heap();
  print_extended_state(x86::setup_extended_state());
  x86::setup_program_entry();

  // Needs the calibrated TSC rate from above. The timer is set going here, while interrupts are
  // enabled further down, once scheduler, file systems and devices exist.
  x86::setup_interrupt_controllers(clock::state.tsc_hz);
  acpi::route_power_button();
  kprint("Dorvani: LAPIC timer started\n");
  sched::init_bsp_core_local(x86::lapic_id(), reinterpret_cast<uint64_t>(__boot_stack_bottom),
                             reinterpret_cast<uint64_t>(__boot_stack_top));
  kprint("Dorvani: CoreLocal initialized for BSP\n");
  sched::init_scheduler(reinterpret_cast<uint64_t>(__boot_stack_bottom),
                        reinterpret_cast<uint64_t>(__boot_stack_top));
  fd::init_fd_table();
  linux_abi::init_linux_layer();
  syscalls::init_filesystems();
  // Must precede init_disk_fs, which asks the block layer for the disk found here.
  init_disk();
  init_disk_fs();
  init_entropy();
  net::init_machine();
  syscalls::install_exit_path();
  smp::start_application_processors();

  x86::enable_interrupts();
  kprint("Dorvani: interrupts enabled\n");

  // Comes late because it allocates from the heap, publishes the network settings and may arm the
  // watchdog, which thus does not count the set-up above as idle time.
  Vectors v = parse_command_line();
  start_log_exporter();
  start_heartbeat();
  run_program(v.argc, v.argv, v.envp);
}

}  // namespace kernel::boot

// C linkage gives the entry an unmangled name that start-up code can refer to.
extern "C" [[noreturn]] void dorvani_boot_main(uint64_t start_info) { kernel::boot::main(start_info); }
