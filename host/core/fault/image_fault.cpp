/*
 * Runs image code so that a fault in it, or a request to stop it, ends the call instead of the
 * process. run_guarded sets a jump point in the thread's guard, and the signal handlers fill in
 * the guard's record and jump back there. request_stop takes execute permission from the image
 * code and signals the thread, so it leaves at once or on its next return into the image. install
 * must run before request_stop, and set_image_code before guarded calls, since the handlers decide
 * by those ranges whether a fault is the image's.
 */
#include "core/fault/image_fault.h"

#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace plc::host::fault {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kMaxRanges = 8;
// Handlers run on this separate stack, because after a stack overflow the thread's own has no room
// for them.
constexpr size_t kAltStackBytes = 128 * 1024;

struct sigaction g_previous[NSIG];
int g_stop_signal = 0;

// Written before any task runs and at unload, read by the handlers.
CodeRange g_ranges[kMaxRanges];
// Stored after the ranges are written, so a handler that sees the count sees complete entries.
std::atomic<int> g_range_count{0};
std::atomic<bool> g_revoked{false};

// Trivially typed, so a handler reads it without running a TLS initialiser.
thread_local ThreadGuard* t_guard = nullptr;

// The guard and the alternate stack a thread owns; released when the thread ends.
struct ThreadState {
  ThreadGuard guard;
  // Set only for a stack mapped here; one the thread already had stays null and is not unmapped.
  void* stack = nullptr;
  ~ThreadState() {
    // Cleared first, so a signal arriving during the teardown finds no guard. The alternate stack
    // is then disabled before its memory goes, or the kernel could deliver a signal onto unmapped
    // pages.
    t_guard = nullptr;
    if (stack != nullptr) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
      ::munmap(stack, kAltStackBytes);
    }
  }
};
thread_local ThreadState t_state;

uintptr_t context_sp(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#elif defined(__arm__)
  return static_cast<uintptr_t>(uc->uc_mcontext.arm_sp);
#endif
}

uintptr_t context_pc(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__arm__)
  return static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#else
#error "no program counter for this architecture"
#endif
}

// The image-code words between the interrupted stack pointer and the guarded call's frame.
// The frames read belong to other functions (a sanitizer's red zones among them).
__attribute__((no_sanitize_address)) void scan_callers(ThreadGuard& g, uintptr_t sp,
                                                       uintptr_t fault_address, int sig) {
  g.record.caller_count = 0;
  // A fault next to the stack pointer is a stack overflow: the stack pointer may already lie
  // in the guard page, where reading would fault again inside the handler.
  const uintptr_t near = 1u << 20;
  // With sp 0x700000, a fault at 0x6ffff8 is within 1 MiB and the scan is skipped. Stops pass sig
  // 0 and are scanned.
  if (sig == SIGSEGV && fault_address + near > sp && fault_address < sp + near) return;
  if (g.stack_top <= sp) return;
  // At most 256 KiB are read, and nothing beyond the frame of run_guarded.
  const uintptr_t limit =
      sp + (uintptr_t{256} << 10) < g.stack_top ? sp + (uintptr_t{256} << 10) : g.stack_top;
  // Starts at the next aligned word: with 8-byte words, sp 0x1003 gives 0x1008.
  for (uintptr_t at = (sp + sizeof(uintptr_t) - 1) & ~(sizeof(uintptr_t) - 1);
       at + sizeof(uintptr_t) <= limit && g.record.caller_count < FaultRecord::kMaxCallers;
       at += sizeof(uintptr_t)) {
    // Judged by value alone, so a stale code address left on the stack is recorded like a real
    // return address.
    const uintptr_t word = *reinterpret_cast<const uintptr_t*>(at);
    if (in_image_code(word)) g.record.callers[g.record.caller_count++] = word;
  }
}

// Ends the guarded call from inside a handler. The record is complete and active is 0 before the
// jump, so a later signal is not taken for one in image code. siglongjmp also restores the signal
// mask saved by sigsetjmp; otherwise the handled signal would stay blocked in this thread.
[[noreturn]] void leave(ThreadGuard& g, int sig, int code, uintptr_t address, uintptr_t pc,
                        void* context) {
  scan_callers(g, context_sp(context), address, sig);
  g.record.signal = sig;
  g.record.code = code;
  g.record.address = address;
  g.record.pc = pc;
  g.record.stop = static_cast<StopKind>(g.stop.load());
  g.active.store(0);
  siglongjmp(g.jump, 1);
}

void sleep_ms(long ms) {
  timespec ts{0, ms * 1'000'000L};
  ::nanosleep(&ts, nullptr);
}

// A fault that is not the image's: what was installed before handles it, or the default
// action ends the process when the instruction runs again.
void chain(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous[sig];
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // A signal sent by another process would not come back by itself.
  if (info->si_code <= 0) ::raise(sig);
}

void on_fault(int sig, siginfo_t* info, void* context) {
  const uintptr_t pc = context_pc(context);
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  ThreadGuard* g = t_guard;
  // A fetch from the revoked code: a thread that returns into the image while it is being
  // stopped.
  const bool revoked_fetch = sig == SIGSEGV && g_revoked.load() && in_image_code(address);
  // A positive si_code means the kernel raised the signal for an instruction; one sent with kill
  // must not be recorded as an image fault.
  const bool synchronous = info->si_code > 0;
  if (g != nullptr && g->active.load() != 0 && synchronous &&
      (in_image_code(pc) || revoked_fetch)) {
    // Revoking affects all threads, so a guarded thread can get here without a request of its own.
    // It is then recorded as stopped.
    if (revoked_fetch && g->stop.load() == 0) g->stop.store(static_cast<int>(StopKind::kStopped));
    // Signal 0 in the record marks a stop, as opposed to a fault.
    if (revoked_fetch) leave(*g, 0, 0, 0, pc, context);
    leave(*g, sig, info->si_code, address, pc, context);
  }
  if (revoked_fetch) {
    // Not a task being stopped (an online call, say): run on once the code is back.
    while (g_revoked.load()) sleep_ms(1);
    // Returning runs the interrupted instruction again, which now succeeds.
    return;
  }
  chain(sig, info, context);
}

void on_stop_signal(int, siginfo_t*, void* context) {
  ThreadGuard* g = t_guard;
  // The thread may have left the guarded call between the check in request_stop and the delivery;
  // there is then no valid jump point.
  if (g == nullptr || g->active.load() == 0) return;
  const uintptr_t pc = context_pc(context);
  // Inside a host function the thread goes on; it leaves on its return into the image.
  if (in_image_code(pc)) leave(*g, 0, 0, 0, pc, context);
}

// Changes the pages for the whole process, not one thread. Read permission stays, so data in the
// same pages remains readable.
void set_protection(bool executable) {
  const int n = g_range_count.load();
  for (int i = 0; i < n; ++i) {
    const CodeRange& r = g_ranges[i];
    ::mprotect(reinterpret_cast<void*>(r.begin), r.end - r.begin,
               executable ? r.prot : (r.prot & ~PROT_EXEC));
  }
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // SIGRTMIN is a run-time value in glibc, so the number cannot be a constant.
    g_stop_signal = SIGRTMIN + 3;
    for (int sig : kFaultSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = &on_fault;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, &g_previous[sig]);
    }
    struct sigaction sa {};
    sa.sa_sigaction = &on_stop_signal;
    // SA_RESTART lets restartable system calls of a host function carry on when the handler
    // returns without leaving.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(g_stop_signal, &sa, nullptr);
  });
}

// Creates the guard in normal context on the thread's first call, so a handler only has to read
// t_guard. The guard lives in thread-local storage: a reference kept by another thread is invalid
// once this thread ends.
ThreadGuard& this_thread_guard() {
  ThreadState& s = t_state;
  if (t_guard == nullptr) {
    // A sanitizer runtime may have given the thread an alternate stack already: keep it.
    stack_t current{};
    ::sigaltstack(nullptr, &current);
    if ((current.ss_flags & SS_DISABLE) != 0 || current.ss_sp == nullptr) {
      void* mem = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mem != MAP_FAILED) {
        stack_t st{};
        st.ss_sp = mem;
        st.ss_size = kAltStackBytes;
        if (::sigaltstack(&st, nullptr) == 0) {
          s.stack = mem;
        } else {
          ::munmap(mem, kAltStackBytes);
        }
      }
    }
    s.guard.thread = ::pthread_self();
    t_guard = &s.guard;
  }
  return s.guard;
}

// Finds the loaded object with a segment that holds the address, then collects its executable
// segments. An address in no object gives an empty list and a load base of 0.
std::vector<CodeRange> code_ranges_of(const void* inside_image, uintptr_t* load_base) {
  struct Search {
    uintptr_t address;
    uintptr_t base = 0;
    std::vector<CodeRange> ranges;
  } search{reinterpret_cast<uintptr_t>(inside_image), 0, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        bool mine = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const uintptr_t b = info->dlpi_addr + ph.p_vaddr;
          if (s->address >= b && s->address < b + ph.p_memsz) mine = true;
        }
        if (!mine) return 0;
        s->base = info->dlpi_addr;
        const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          CodeRange r;
          // mprotect works on whole pages, so begin is rounded down and end up: with 4 KiB pages,
          // 0x1234 to 0x1334 becomes 0x1000 to 0x2000.
          r.begin = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
          r.end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
          r.prot = PROT_EXEC | ((ph.p_flags & PF_R) ? PROT_READ : 0) |
                   ((ph.p_flags & PF_W) ? PROT_WRITE : 0);
          s->ranges.push_back(r);
        }
        return 1;
      },
      &search);
  if (load_base != nullptr) *load_base = search.base;
  return search.ranges;
}

void set_image_code(const std::vector<CodeRange>& ranges) {
  // Must come before the ranges are replaced, because restore_code finds the pages through the old
  // ones.
  if (g_revoked.load()) restore_code();
  // While the entries are rewritten, handlers see no image code at all. An empty list leaves it
  // so.
  g_range_count.store(0);
  int n = 0;
  for (const CodeRange& r : ranges) {
    if (n == kMaxRanges) break;
    g_ranges[n++] = r;
  }
  g_range_count.store(n);
}

bool in_image_code(uintptr_t address) {
  const int n = g_range_count.load();
  for (int i = 0; i < n; ++i) {
    if (address >= g_ranges[i].begin && address < g_ranges[i].end) return true;
  }
  return false;
}

// Returns true when fn came back by itself; otherwise false with *out filled in. Calls must not
// nest on one thread, as there is one jump point and one active flag per guard.
bool run_guarded(void (*fn)(void*), void* arg, FaultRecord* out) {
  ThreadGuard& g = this_thread_guard();
  // Returns 0 when set and 1 when leave jumps here.
  if (sigsetjmp(g.jump, 1) != 0) {
    *out = g.record;
    return false;
  }
  g.record = FaultRecord{};
  char frame = 0;
  g.stack_top = reinterpret_cast<uintptr_t>(&frame);
  // Set last, once the jump point, the record and stack_top are ready for a handler to use.
  g.active.store(1);
  fn(arg);
  g.active.store(0);
  return true;
}

void request_stop(ThreadGuard& guard, StopKind kind) {
  int expected = 0;
  // The first request's kind wins. It is stored before the code is revoked, so a thread that
  // faults at once already finds it.
  guard.stop.compare_exchange_strong(expected, static_cast<int>(kind));
  if (!g_revoked.exchange(true)) set_protection(false);
  // The signal reaches a thread that is busy in image code; one inside a host function is caught
  // later by the missing execute permission.
  if (guard.active.load() != 0) ::pthread_kill(guard.thread, g_stop_signal);
}

void restore_code() {
  if (g_revoked.load()) {
    // Permission returns before the flag clears, as threads waiting in on_fault resume as soon as
    // they see false.
    set_protection(true);
    g_revoked.store(false);
  }
}

bool code_revoked() { return g_revoked.load(); }

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "signal";
  }
}

// Codes are only meaningful together with their signal: on Linux SEGV_MAPERR and FPE_INTDIV are
// both 1. A stop's signal 0 gives an empty text.
std::string signal_detail(int signal, int code) {
  switch (signal) {
    case SIGSEGV:
      if (code == SEGV_MAPERR) return "address not mapped";
      if (code == SEGV_ACCERR) return "access not permitted";
      return "invalid memory access";
    case SIGBUS:
      if (code == BUS_ADRALN) return "misaligned address";
      if (code == BUS_ADRERR) return "no such physical address";
      return "bus error";
    case SIGFPE:
      if (code == FPE_INTDIV) return "integer divide by zero";
      if (code == FPE_INTOVF) return "integer overflow";
      return "arithmetic exception";
    case SIGILL:
      if (code == ILL_ILLOPC) return "illegal opcode";
      if (code == ILL_PRVOPC) return "privileged opcode";
      return "illegal instruction";
    default:
      return "";
  }
}

}  // namespace plc::host::fault
