#include "services/motion/motion_api.h"

#include <type_traits>

namespace plc::host::motion {

namespace {

MotionKernel* g_kernel = nullptr;

// A pointer to a handle or to an object-list pointer is where an operation stores what it
// hands out.
template <typename Arg>
constexpr bool kIsOutHandle =
    std::is_pointer_v<Arg>&& std::is_pointer_v<std::remove_pointer_t<Arg>>;

template <auto A, auto B>
constexpr bool same_method() {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>) {
    return A == B;
  } else {
    return false;
  }
}

template <auto Method>
constexpr bool kHandsOut = !same_method<Method, &MotionKernel::destroy_axis>() &&
                           !same_method<Method, &MotionKernel::destroy_group>();

template <typename Arg>
void clear_out_handle(Arg arg) {
  if constexpr (kIsOutHandle<Arg>) {
    if (arg != nullptr) *arg = nullptr;
  }
}

// The operation behind the kernel method `Method`: forwarded to the bound kernel; without
// one, refused, with the handles it would hand out cleared (a destroy takes its handle in).
template <auto Method>
struct Operation;

template <typename... Args, McRet (MotionKernel::*Method)(Args...)>
struct Operation<Method> {
  static McRet call(Args... args) {
    if (g_kernel != nullptr) return (g_kernel->*Method)(args...);
    if constexpr (kHandsOut<Method>) (clear_out_handle(args), ...);
    return kMc_UnSupportedFunc;
  }
};

// The cast checks each operation against the library's pointer type, so a kernel method
// whose signature drifts from the interface fails to compile.
#define PLC_MOTION_API_ENTRY(lib, op, Type, var, ctx, name) \
  {name, reinterpret_cast<void*>(static_cast<Type>(&Operation<&MotionKernel::op>::call))},
const MotionApiEntry kEntries[kMotionApiCount] = {PLC_SYS_API_MOTION(PLC_MOTION_API_ENTRY)};
#undef PLC_MOTION_API_ENTRY

}  // namespace

const MotionApiEntry* motion_api_entries() { return kEntries; }

MotionKernel* bind_motion_kernel(MotionKernel* kernel) {
  MotionKernel* before = g_kernel;
  g_kernel = kernel;
  return before;
}

MotionKernel* bound_motion_kernel() { return g_kernel; }

}  // namespace plc::host::motion
