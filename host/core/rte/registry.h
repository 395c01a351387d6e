// Registry of the named system APIs ("Service:function") and system variables that an image
// binds at start. Services register their functions here before the image starts; the
// PlcRteAbi callbacks find_sys_api and find_sys_var answer from it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// Registers one row of a table of sys_api_names.h: the row's name with api::<op>, checked
// against the row's function type, and with `context` when the function takes the
// registry's context. Expects `registry`, a namespace `api` and `context` in scope:
//   PLC_SYS_API_MODBUS(PLC_HOST_REGISTER_API)
#define PLC_HOST_CONTEXT_ctx context
#define PLC_HOST_CONTEXT_no_ctx nullptr
#define PLC_HOST_REGISTER_API(lib, op, Type, var, ctx, name) \
  registry.add(name, static_cast<Type>(api::op), PLC_HOST_CONTEXT_##ctx);

namespace plc::host {

class Registry {
 public:
  // Adds or replaces `name`. `context` is what find_api stores through its api_context.
  void add_api(const std::string& name, void* fn, void* context = nullptr);
  template <typename Fn>
  void add(const std::string& name, Fn* fn, void* context = nullptr) {
    add_api(name, reinterpret_cast<void*>(fn), context);
  }
  void remove_api(const std::string& name);
  // Null when unknown (and then *api_context is left alone). api_context may be null.
  void* find_api(const char* name, void** api_context) const;

  void add_var(const std::string& name, void* storage, uint8_t bit_mask);
  // Null when unknown. bit_mask may be null.
  void* find_var(const char* name, uint8_t* bit_mask) const;

 private:
  struct Api {
    void* fn;
    void* context;
  };
  struct Var {
    void* storage;
    uint8_t bit_mask;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Api, std::less<>> apis_;
  std::map<std::string, Var, std::less<>> vars_;
};

}  // namespace plc::host
