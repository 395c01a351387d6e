// The types a description may name: the IEC elementary types with their C storage, the
// reference records of the motion library and the library function blocks, each with the
// header that declares it and the library it needs bound at start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plcc::project {

enum class TypeKind : uint8_t { boolean, sint, uint, bits, real, time, date, tod, dt, string };

struct ElementaryType {
  std::string_view name;
  uint32_t size;
  uint32_t align;
  TypeKind kind;
};

// By name (upper case, aliases resolved: TIME_OF_DAY is TOD); nullptr when not elementary.
const ElementaryType* elementary(std::string_view name);
// TOD for TIME_OF_DAY, DT for DATE_AND_TIME, else the upper-case name.
std::string canonical_type_name(std::string_view name);

struct LibraryType {
  std::string_view header;
  std::string_view library;  // empty: needs none
  uint32_t size = 0;         // of a block's record on the 32-bit target
  bool plain = false;        // a block's record holds no pointer
};
const LibraryType* block_type(std::string_view name);

// A field of a library block's record, as the runtime's header declares it.
enum class FieldUse : uint8_t { input, output, in_out, hidden };
struct BlockField {
  std::string_view name;
  std::string_view type;  // an elementary type, AXIS_REF / AXES_GROUP_REF, or a C record type
  FieldUse use;           // hidden: a pointer, array, enumeration or record of the runtime's own
};
// The fields of a block in declaration order (EN, ENO and the block's own state left out);
// empty for a name that is no block.
const std::vector<BlockField>& block_fields(std::string_view block);
const LibraryType* ref_type(std::string_view name);
bool is_ref_type(std::string_view name);

struct Library {
  std::string_view name;
  std::string_view binder;  // the function that binds it at start
  std::vector<std::string_view> headers;
};
// In binding order: misc, modbus, raw, motion.
const std::vector<Library>& libraries();
const Library* library(std::string_view name);

}  // namespace plcc::project
