#include "project/types.h"

#include <array>
#include <map>

#include "project/model.h"

namespace plcc::project {

namespace {

constexpr std::array<ElementaryType, 20> kElementary{{
    {"BOOL", 1, 1, TypeKind::boolean}, {"SINT", 1, 1, TypeKind::sint},
    {"INT", 2, 2, TypeKind::sint},     {"DINT", 4, 4, TypeKind::sint},
    {"LINT", 8, 8, TypeKind::sint},    {"USINT", 1, 1, TypeKind::uint},
    {"UINT", 2, 2, TypeKind::uint},    {"UDINT", 4, 4, TypeKind::uint},
    {"ULINT", 8, 8, TypeKind::uint},   {"BYTE", 1, 1, TypeKind::bits},
    {"WORD", 2, 2, TypeKind::bits},    {"DWORD", 4, 4, TypeKind::bits},
    {"LWORD", 8, 8, TypeKind::bits},   {"REAL", 4, 4, TypeKind::real},
    {"LREAL", 8, 8, TypeKind::real},   {"TIME", 8, 8, TypeKind::time},
    {"DATE", 8, 8, TypeKind::date},    {"TOD", 8, 8, TypeKind::tod},
    {"DT", 8, 8, TypeKind::dt},        {"STRING", 82, 1, TypeKind::string},
}};

std::map<std::string, LibraryType, std::less<>> make_blocks() {
  std::map<std::string, LibraryType, std::less<>> b;
  for (const char* n : {"SR", "RS"}) b[n] = {"iec_std_fb_bistable.h", ""};
  for (const char* n : {"R_TRIG", "F_TRIG"}) b[n] = {"iec_std_fb_edge.h", ""};
  for (const char* n : {"TP", "TON", "TOF"}) b[n] = {"iec_std_fb_timers.h", ""};
  for (std::string kind : {"CTU", "CTD", "CTUD"}) {
    b[kind] = {"iec_std_fb_counters.h", ""};
    for (const char* t : {"INT", "SINT", "DINT", "LINT", "USINT", "UINT", "UDINT", "ULINT"}) {
      b[kind + "_" + t] = {"iec_std_fb_counters.h", ""};
    }
  }
  b["PID2"] = {"sys_lib_extension.h", "misc"};
  for (const char* n : {"STRING_TO_BYTEARRAY", "BYTEARRAY_TO_STRING", "STRING_TO_WORDARRAY",
                        "WORDARRAY_TO_STRING", "MODBUS_RW_BIT", "MODBUS_RW_WORD"}) {
    b[n] = {"sys_lib_extension.h", "modbus"};
  }
  for (const char* n : {"MODBUS_RW", "MODBUS_SET_SERIAL", "MODBUS_SET_ETH"}) {
    b[n] = {"sys_lib_modbus.h", "modbus"};
  }
  for (const char* n : {"SEND_MSG", "RECV_MSG"}) b[n] = {"sys_lib_raw.h", "raw"};
  for (const char* n : {"MC_Power",
                        "MC_Reset",
                        "MC_ReadStatus",
                        "MC_ReadAxisInfo",
                        "MC_ReadParameter",
                        "MC_WriteParameter",
                        "MC_ReadActualPosition",
                        "MC_ReadActualVelocity",
                        "MC_SetPosition",
                        "MC_Home",
                        "MC_Stop",
                        "MC_Halt",
                        "MC_ImmediateStop",
                        "MC_MoveAbsolute",
                        "MC_MoveRelative",
                        "MC_MoveVelocity",
                        "MC_Jog",
                        "MC_Jog_Legacy",
                        "MC_CamTableSelect",
                        "MC_CamIn",
                        "MC_CamOut",
                        "ENC_Counter",
                        "ENC_Preset",
                        "ENC_TouchProbe",
                        "MC_AddAxisToGroup",
                        "MC_RemoveAxisFromGroup",
                        "MC_UngroupAllAxes",
                        "MC_GroupEnable",
                        "MC_GroupDisable",
                        "MC_GroupReset",
                        "MC_GroupSetPosition",
                        "MC_GroupReadActualPosition",
                        "MC_GroupReadStatus",
                        "MC_GroupReadError",
                        "MC_GroupSetOverride",
                        "MC_GroupStop",
                        "MC_GroupHalt",
                        "MC_MoveCircularAbsolute",
                        "MC_MoveCircularRelative"}) {
    b[n] = {"sys_lib_motion.h", "motion"};
  }
  return b;
}

}  // namespace

std::string canonical_type_name(std::string_view name) {
  std::string up(name);
  for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (up == "TIME_OF_DAY") return "TOD";
  if (up == "DATE_AND_TIME") return "DT";
  return up;
}

const ElementaryType* elementary(std::string_view name) {
  for (const ElementaryType& t : kElementary) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const LibraryType* block_type(std::string_view name) {
  static const auto blocks = make_blocks();
  auto it = blocks.find(name);
  return it == blocks.end() ? nullptr : &it->second;
}

const LibraryType* ref_type(std::string_view name) {
  static const LibraryType motion{"sys_lib_motion.h", "motion"};
  return name == "AXIS_REF" || name == "AXES_GROUP_REF" ? &motion : nullptr;
}

bool is_ref_type(std::string_view name) { return ref_type(name) != nullptr; }

const std::vector<Library>& libraries() {
  static const std::vector<Library> libs = {
      {"misc", "sys_lib_load_misc", {"sys_lib_misc.h"}},
      {"modbus", "sys_lib_load_modbus", {"sys_lib_extension.h", "sys_lib_modbus.h"}},
      {"raw", "sys_lib_load_raw_api", {"sys_lib_raw.h"}},
      {"motion", "sys_lib_load_motion", {"sys_lib_motion.h"}},
  };
  return libs;
}

const Library* library(std::string_view name) {
  for (const Library& l : libraries()) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

}  // namespace plcc::project

namespace plcc::project {

uint32_t Var::size() const { return is_ref() ? 0 : elementary(type)->size; }
bool Var::is_ref() const { return is_ref_type(type); }

}  // namespace plcc::project
