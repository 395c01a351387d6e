// Device services: binding of the host's clock, random, formatter and interrupt services.
#include "sys_lib_misc.h"

#include "common_def.h"
#include "iec_std_fc_conversion.h"

extern "C" {

ApiRtcRead _rtc_read;
void* _rtc_read_context;
ApiRtcWrite _rtc_write;
void* _rtc_write_context;
ApiRand _rand;
void* _rand_context;

ApiSnprintf sys_lib_snprintf;
SysLibInterruptFunc sys_lib_interrupt_disable;
SysLibInterruptFunc sys_lib_interrupt_enable;

const char* sys_lib_load_misc(void) {
  // Each pointer is stored as soon as it is looked up, null included; the first name the
  // host lacks ends the binding.
  static const char kRtcRead[] = "PLC_Plugins_Device:rtc_read";
  static const char kRtcWrite[] = "PLC_Plugins_Device:rtc_write";
  static const char kRand[] = "PLC_Plugins_Crypto:rand";
  static const char kSnprintf[] = "PLC_Plugins_Device:snprintf";
  static const char kIrqDisable[] = "PLC_Plugins_Device:interrupt_disable";
  static const char kIrqEnable[] = "PLC_Plugins_Device:interrupt_enable";

  _rtc_read = reinterpret_cast<ApiRtcRead>(plc_find_sys_api(kRtcRead, &_rtc_read_context));
  if (_rtc_read == nullptr) return kRtcRead;
  _rtc_write = reinterpret_cast<ApiRtcWrite>(plc_find_sys_api(kRtcWrite, &_rtc_write_context));
  if (_rtc_write == nullptr) return kRtcWrite;
  _rand = reinterpret_cast<ApiRand>(plc_find_sys_api(kRand, &_rand_context));
  if (_rand == nullptr) return kRand;
  sys_lib_snprintf = reinterpret_cast<ApiSnprintf>(plc_find_sys_api(kSnprintf, nullptr));
  if (sys_lib_snprintf == nullptr) return kSnprintf;
  sys_lib_interrupt_disable =
      reinterpret_cast<SysLibInterruptFunc>(plc_find_sys_api(kIrqDisable, nullptr));
  if (sys_lib_interrupt_disable == nullptr) return kIrqDisable;
  sys_lib_interrupt_enable =
      reinterpret_cast<SysLibInterruptFunc>(plc_find_sys_api(kIrqEnable, nullptr));
  if (sys_lib_interrupt_enable == nullptr) return kIrqEnable;
  return nullptr;
}

}  // extern "C"
