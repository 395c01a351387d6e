// Catching faults of image code in the host's own threads.
//
// A synchronous SIGSEGV, SIGBUS, SIGFPE or SIGILL whose instruction lies in the image's
// code, raised while a thread runs an image call through run_guarded(), is handled on the
// thread's alternate signal stack: the handler records what happened and jumps back to
// run_guarded()'s frame in the host, abandoning the image call. A fault anywhere else (the
// host's own code, a library) goes on to the handler that was installed before (a
// sanitizer's) or to the default action: it is never hidden.
//
// Ending a call from outside (the watchdog, or the exception state stopping every task):
// request_stop() marks the thread and makes the image's code non-executable, then signals
// the thread. In image code it leaves at once; inside a host function called by the image it
// leaves when that function returns into the image (the return faults on the revoked code).
// Other threads that touch image code meanwhile wait in the handler until restore_code().
#pragma once

#include <pthread.h>
#include <setjmp.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace plc::host::fault {

enum class StopKind : int { kNone = 0, kWatchdog = 1, kStopped = 2 };

// What ended a guarded call.
struct FaultRecord {
  int signal = 0;                   // SIGSEGV, SIGBUS, SIGFPE, SIGILL; 0 for a stop that found the
                                    // thread in image code
  int code = 0;                     // si_code
  uintptr_t address = 0;            // si_addr: the faulting address
  uintptr_t pc = 0;                 // the instruction (for a stop: where the image code was left)
  StopKind stop = StopKind::kNone;  // a watchdog or exception stop, not an own fault
  // Words on the interrupted stack, innermost first, that point into the image's code: the
  // return addresses of the image functions the instruction was called from (and perhaps a
  // stale one or two). Not taken for a stack overflow.
  static constexpr int kMaxCallers = 16;
  uintptr_t callers[kMaxCallers] = {};
  int caller_count = 0;
};

// One per thread that runs guarded calls; shared (by address) with the thread that may stop
// it.
struct ThreadGuard {
  sigjmp_buf jump;
  std::atomic<int> active{0};  // inside run_guarded()
  std::atomic<int> stop{0};    // StopKind requested from outside
  FaultRecord record;
  pthread_t thread{};
  uintptr_t stack_top = 0;  // run_guarded()'s frame: where the image's frames end
};

// Installs the handlers once per process (later calls do nothing).
void install();
// The guard of the calling thread; gives the thread its alternate signal stack on first use.
ThreadGuard& this_thread_guard();

// The image's executable segments (page-aligned), found from any address inside the loaded
// object; clear with an empty list at unload.
struct CodeRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  int prot = 0;  // as mapped
};
std::vector<CodeRange> code_ranges_of(const void* inside_image, uintptr_t* load_base);
void set_image_code(const std::vector<CodeRange>& ranges);
bool in_image_code(uintptr_t address);

// Runs fn(arg) on this thread; true when it returned, false when a fault or a stop ended it
// (`out` says which).
bool run_guarded(void (*fn)(void*), void* arg, FaultRecord* out);

// Marks `guard`'s thread to stop with `kind`, revokes execution of the image code and
// signals the thread (when it is inside a guarded call).
void request_stop(ThreadGuard& guard, StopKind kind);
// Makes the image code executable again; call once no thread is left inside it.
void restore_code();
bool code_revoked();

// "SIGSEGV", ... and a description of the si_code ("address not mapped", "integer divide
// by zero").
const char* signal_name(int signal);
std::string signal_detail(int signal, int code);

}  // namespace plc::host::fault
