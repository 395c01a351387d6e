/*
 * Turns checked Structured Text trees into C++ source text. statements() hands each statement to
 * statement(), which writes a #line directive through line() and then joins expression text from
 * value(), as() and place(). Variables and functions are reached through access_, while st_rt
 * helpers carry the arithmetic that plain C++ operators would not do as ST needs it. line() has to
 * run before a statement's expressions are built, because it sets the file and line that loc()
 * puts into them. Numbers from next_id_ keep temporaries and labels apart, and loops_ tells EXIT
 * and CONTINUE their target. What has no translation is noted by refuse() and replaced by a
 * placeholder, so one run can report several cases.
 */
#include "codegen/st_emit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace plcc::st {

namespace {

// Takes a single step, so the base of a subrange or enumeration is expected to be a plain type
// already. A type without a base is returned as it is.
const Type& base_of(const Type& t) {
  if ((t.kind == TypeKind::subrange || t.kind == TypeKind::enumeration) && t.base) return *t.base;
  return t;
}

}  // namespace

// Callers compare the returned names to decide whether a cast is needed. BYTE and USINT both give
// uint8_t, and a subrange of INT gives int16_t like INT itself, so no cast appears between them.
std::string StEmitter::cpp_type(const Type& t0) {
  const Type& t = base_of(t0);
  switch (t.kind) {
    case TypeKind::boolean:
      return "bool";
    case TypeKind::sint:
      return "int8_t";
    case TypeKind::int_:
      return "int16_t";
    case TypeKind::dint:
      return "int32_t";
    case TypeKind::lint:
      return "int64_t";
    case TypeKind::usint:
    case TypeKind::byte:
      return "uint8_t";
    case TypeKind::uint:
    case TypeKind::word:
      return "uint16_t";
    case TypeKind::udint:
    case TypeKind::dword:
      return "uint32_t";
    case TypeKind::ulint:
    case TypeKind::lword:
      return "uint64_t";
    case TypeKind::real:
      return "float";
    case TypeKind::lreal:
      return "double";
    case TypeKind::time:
    case TypeKind::date:
    case TypeKind::tod:
    case TypeKind::dt:
      return "int64_t";
    case TypeKind::string:
      return "IEC_STRING";
    default:
      return t.c_name.empty() ? t.name : t.c_name;
  }
}

// The text of a compile-time value in type t. Integers are wrapped in a cast to the exact C++
// type, so that templates and overloads see int16_t, say, and not long long.
std::string StEmitter::constant(const Value& v, const Type& t0) {
  const Type& t = base_of(t0);
  char buf[64];
  if (t.kind == TypeKind::boolean) return v.i ? "true" : "false";
  if (is_real(t.kind)) {
    // An integer constant may stand where a real is wanted; its value is then in v.i, not v.r.
    double r = v.kind == Value::real ? v.r : double(v.i);
    // A REAL constant is the binary32 value (a finite double may round to an infinity).
    if (t.kind == TypeKind::real) r = double(float(r));
    // printf writes NaN and infinity as words that are no C++ literals, so both are spelled
    // through numeric_limits. REAL 1e39 ends up here as an infinity of float.
    if (std::isnan(r)) return "std::numeric_limits<" + cpp_type(t) + ">::quiet_NaN()";
    if (std::isinf(r))
      return std::string(r < 0 ? "-" : "") + "std::numeric_limits<" + cpp_type(t) + ">::infinity()";
    if (t.kind == TypeKind::real) {
      // Nine significant digits are enough to read back the same binary32 value, and seventeen do
      // the same for binary64 below.
      std::snprintf(buf, sizeof buf, "%.9g", double(float(r)));
    } else {
      std::snprintf(buf, sizeof buf, "%.17g", r);
    }
    std::string s = buf;
    // The value 2 prints as "2", which would be an integer, and "2f" is no literal at all; it
    // becomes "2.0f". "1e+10" already has an exponent and is left alone.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return t.kind == TypeKind::real ? s + "f" : s;
  }
  if (is_signed(t.kind) || is_time_like(t.kind)) {
    // C++ reads the minus sign as an operator on 9223372036854775808, which does not fit a long
    // long, so the smallest value is written as a subtraction.
    if (v.i == INT64_MIN) return "static_cast<" + cpp_type(t) + ">(-9223372036854775807LL - 1)";
    std::snprintf(buf, sizeof buf, "%lldLL", static_cast<long long>(v.i));
  } else {
    uint64_t u = uint64_t(v.i);
    uint32_t w = bit_width(t.kind);
    // Cuts the sign extension of the stored int64_t: -1 as a BYTE becomes 255ULL. At 64 bits the
    // mask is skipped, since a shift by the full width is undefined.
    if (w < 64) u &= (uint64_t(1) << w) - 1;
    std::snprintf(buf, sizeof buf, "%lluULL", static_cast<unsigned long long>(u));
  }
  return "static_cast<" + cpp_type(t) + ">(" + buf + ")";
}

// Whether v is the smallest (or, with high, the largest) value of the integer type t.
bool StEmitter::at_type_end(int64_t v, const Type& t0, bool high) {
  const Type& t = base_of(t0);
  const uint32_t w = bit_width(t.kind);
  if (t.kind == TypeKind::boolean) return high ? v == 1 : v == 0;
  if (is_signed(t.kind)) {
    // With 8 bits this is 127, and -max - 1 gives -128. At 64 bits the shift would overflow, so
    // the limit is taken from INT64_MAX.
    const int64_t max = w >= 64 ? INT64_MAX : (int64_t(1) << (w - 1)) - 1;
    return high ? v == max : v == -max - 1;
  }
  // Unsigned values arrive as the bit pattern in an int64_t, so the largest ULINT comes in as -1
  // and has to be turned back before it is compared.
  const uint64_t u = w >= 64 ? uint64_t(v) : uint64_t(v) & ((uint64_t(1) << w) - 1);
  return high ? u == (w >= 64 ? UINT64_MAX : (uint64_t(1) << w) - 1) : u == 0;
}

// Only takes a note; it does not stop the emitter. Callers go on to return a placeholder such as
// "0", so the text counts as usable only if unsupported_ has stayed empty.
void StEmitter::refuse(const SourcePos& p, const std::string& what) {
  unsupported_.push_back(sources_.path(p.file) + ":" + std::to_string(p.line) + ": " + what);
}

// The name used in #line directives and site entries. A file with no entry in the map keeps its
// source path, and refuse() uses the source path in any case.
const std::string& StEmitter::file_name(uint32_t file) const {
  if (file_names_) {
    auto it = file_names_->find(file);
    if (it != file_names_->end()) return it->second;
  }
  return sources_.path(file);
}

// A string value: the text as a C++ literal with every byte outside printable ASCII (and
// quotes, backslashes, '?') escaped, and its length, for zero bytes inside.
std::string StEmitter::string_literal(const std::string& text) {
  std::string lit;
  char buf[8];
  for (unsigned char ch : text) {
    if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\' && ch != '?') {
      lit += char(ch);
    } else {
      // An octal escape ends after three digits, so a digit that follows stays text: byte 1 and
      // then '7' give \0017. A hex escape would take in the '7'. Escaping '?' keeps trigraphs from
      // forming.
      std::snprintf(buf, sizeof buf, "\\%03o", ch);
      lit += buf;
    }
  }
  return "st_rt::string_lit<IEC_STRING>(\"" + lit + "\", " + std::to_string(text.size()) + "u)";
}

// Applies the conversion the checker noted in convert_to. value() and as() ignore that field, so a
// caller that starts from one of them has to name the wanted type itself.
std::string StEmitter::expression(const Expr& e) {
  if (e.convert_to && e.type && e.convert_to != e.type) return as(e, *e.convert_to);
  return value(e);
}

// The value converted to t (a widening the checker allowed, or a common type).
std::string StEmitter::as(const Expr& e, const Type& t) {
  std::string v = value(e);
  // The C++ types are compared, not the ST types, so values with the same representation pass
  // without a cast.
  if (!e.type || cpp_type(*e.type) == cpp_type(t)) return v;
  return "static_cast<" + cpp_type(t) + ">(" + v + ")";
}

std::string StEmitter::value(const Expr& e) {
  if (!e.type) return "0";
  const Type& t = *e.type;
  // A known constant is taken before the kind of expression is looked at: if 2 + 3 carries the
  // constant 5, one literal is written and binary() is not reached.
  if (e.constant.kind == Value::string) return string_literal(e.constant.s);
  if (e.constant.known() && is_elementary(base_of(t).kind)) return constant(e.constant, t);
  switch (e.kind) {
    case ExprKind::literal:
      return string_literal(e.lit.text);
    case ExprKind::enum_value:
      return constant(e.constant, t);
    case ExprKind::name:
      if (!e.symbol) return "0";
      // Elementary variables may sit in a wrapper, so they are fetched through read(). Others are
      // given as their storage, from which members and elements can be taken.
      if (is_elementary(base_of(t).kind)) return access_.read(*e.symbol);
      return access_.place(*e.symbol);
    case ExprKind::member:
    case ExprKind::index:
      return place(e);
    case ExprKind::bit:
      return "st_rt::get_bit(" + value(*e.args[0]) + ", " + std::to_string(e.bit_index) + "u)";
    case ExprKind::call:
      return call(e);
    case ExprKind::unary: {
      const Expr& a = *e.args[0];
      std::string ct = cpp_type(t);
      if (e.op == Op::plus) return as(a, t);
      // C++ promotes small integers to int, so a bare ~ on a BYTE of 15 would give -16 and not
      // 240. The helper is therefore told the result type; neg below gets it for the same
      // promotion.
      if (e.op == Op::not_)
        return t.kind == TypeKind::boolean ? "(!" + as(a, t) + ")"
                                           : "st_rt::bit_not<" + ct + ">(" + as(a, t) + ")";
      if (is_real(t.kind)) return "(-" + as(a, t) + ")";
      return "st_rt::neg<" + ct + ">(" + as(a, t) + ")";
    }
    case ExprKind::binary:
      return binary(e);
  }
  return "0";
}

// A comparison, through st_rt: a side may be a constant outside the other side's range
// (USINT#0 <= u) or an expression the C++ compiler evaluates (MUX of constants), which C++
// compilers warn about in a plain comparison.
std::string StEmitter::compare_call(Op op, const Expr& a, const Expr& b, const Type& c) {
  // Whatever is not one of the five operators tested becomes "ne", so callers may pass comparisons
  // only.
  const char* f = op == Op::lt   ? "lt"
                  : op == Op::gt ? "gt"
                  : op == Op::le ? "le"
                  : op == Op::ge ? "ge"
                  : op == Op::eq ? "eq"
                                 : "ne";
  const std::string ct = cpp_type(c);
  return "st_rt::" + std::string(f) + "<" + ct + ">(" + as(a, c) + ", " + as(b, c) + ")";
}

// The order of the cases matters. Comparisons come first because e.type is then the BOOL result
// and says nothing about the operands; scaling a TIME comes before the general time case, which
// knows only sums and differences. Integers are what remains for the switch.
std::string StEmitter::binary(const Expr& e) {
  const Expr& a = *e.args[0];
  const Expr& b = *e.args[1];
  const Type& t = *e.type;
  std::string ct = cpp_type(t);
  // Relies on the comparison operators standing together in Op, with lt first and ne last.
  if (e.op >= Op::lt && e.op <= Op::ne) {
    // Both sides in their common type.
    const Type* c = a.type;
    // The left type is kept unless it widens to the right one: INT < DINT is compared as int32_t,
    // and so is DINT < INT.
    if (a.type && b.type && widens(base_of(*a.type).kind, base_of(*b.type).kind)) c = b.type;
    static const std::map<Op, const char*> ops = {{Op::lt, "<"},  {Op::gt, ">"},  {Op::le, "<="},
                                                  {Op::ge, ">="}, {Op::eq, "=="}, {Op::ne, "!="}};
    // Strings are compared by a call whose result is set against 0, so a < b becomes
    // (st_rt::string_cmp(a, b) < 0).
    if (base_of(*c).kind == TypeKind::string)
      return "(st_rt::string_cmp(" + value(a) + ", " + value(b) + ") " + ops.at(e.op) + " 0)";
    return compare_call(e.op, a, b, *c);
  }
  if (e.op == Op::power)
    return "st_rt::expt<" + ct + ">(" + as(a, t) + ", static_cast<double>(" + value(b) + "))";
  if (e.op == Op::and_ || e.op == Op::or_ || e.op == Op::xor_) {
    // As function arguments both sides are evaluated, whereas && and || could skip the right side
    // together with the calls in it.
    if (t.kind == TypeKind::boolean)
      return std::string(e.op == Op::and_  ? "st_rt::band("
                         : e.op == Op::or_ ? "st_rt::bor("
                                           : "st_rt::bxor(") +
             as(a, t) + ", " + as(b, t) + ")";
    const char* o = e.op == Op::and_ ? " & " : e.op == Op::or_ ? " | " : " ^ ";
    // The operands are promoted to int before the operator applies, so the cast brings the result
    // back to the ST width.
    return "static_cast<" + ct + ">(" + as(a, t) + o + as(b, t) + ")";
  }
  // TIME * number and TIME / number.
  if (t.kind == TypeKind::time && b.type && is_numeric(base_of(*b.type).kind) &&
      (e.op == Op::mul || e.op == Op::div)) {
    // A real factor is worked out in double and converted at the end. Converting the factor to
    // int64_t first would turn 1000 * 1.5 into 1000 and not 1500.
    if (is_real(base_of(*b.type).kind))
      return "st_rt::conv<int64_t>(static_cast<double>(" + value(a) + ")" +
             (e.op == Op::mul ? " * " : " / ") + "static_cast<double>(" + value(b) + "))";
    if (e.op == Op::mul) return "st_rt::mul<int64_t>(" + value(a) + ", " + as(b, t) + ")";
    return "st_rt::div<int64_t>(" + value(a) + ", " + as(b, t) + ", " + loc() + ")";
  }
  // Times and instants share int64_t, so the operands need no cast. Whatever is not an addition is
  // written as a subtraction here.
  if (is_time_like(t.kind)) {  // sums and differences of times and instants
    return std::string(e.op == Op::add ? "st_rt::add" : "st_rt::sub") + "<int64_t>(" + value(a) +
           ", " + value(b) + ")";
  }
  if (is_real(t.kind)) {
    // standard() writes the function SUB through the same helper; keep the two alike, so that a -
    // b and SUB(a, b) give the same result.
    if (e.op == Op::sub) return "st_rt::real_sub(" + as(a, t) + ", " + as(b, t) + ")";
    const char* o = e.op == Op::add ? " + " : e.op == Op::mul ? " * " : " / ";
    return "(" + as(a, t) + o + as(b, t) + ")";
  }
  // DIV and MOD also take loc(), the site and line of the operation; the other integer operations
  // have nothing to report and go without it.
  switch (e.op) {
    case Op::add:
      return "st_rt::add<" + ct + ">(" + as(a, t) + ", " + as(b, t) + ")";
    case Op::sub:
      return "st_rt::sub<" + ct + ">(" + as(a, t) + ", " + as(b, t) + ")";
    case Op::mul:
      return "st_rt::mul<" + ct + ">(" + as(a, t) + ", " + as(b, t) + ")";
    case Op::div:
      return "st_rt::div<" + ct + ">(" + as(a, t) + ", " + as(b, t) + ", " + loc() + ")";
    case Op::mod:
      return "st_rt::mod<" + ct + ">(" + as(a, t) + ", " + as(b, t) + ", " + loc() + ")";
    default:
      return "0";
  }
}

// An lvalue of a variable, member or element (bits are handled by their users).
std::string StEmitter::place(const Expr& e) {
  switch (e.kind) {
    case ExprKind::name:
      return e.symbol ? access_.place(*e.symbol) : "0";
    case ExprKind::member: {
      const Expr& base = *e.args[0];
      const Type* bt = base.type;
      std::string field = e.spelling;
      // ST ignores case in names and C++ does not, so the spelling of the field's declaration is
      // used and not the one at the point of use.
      if (bt && e.field_index >= 0) field = bt->fields[size_t(e.field_index)].spelling;
      return place(base) + "." + field;
    }
    case ExprKind::index: {
      const Type* at = e.args[0]->type;
      if (!at || at->kind != TypeKind::array) return "0";
      // The indices are folded into one number, because the dimensions of an array share one flat
      // C array. For ARRAY[1..3, 0..4] and [i, j] the text is index_next(index1(i, 1LL, 3LL), j,
      // 0LL, 5LL), casts and namespace left out. The first dimension has no earlier result to
      // build on, hence its own helper.
      std::string flat;
      for (size_t k = 1; k < e.args.size(); ++k) {
        const ArrayDim& d = at->dims[k - 1];
        // A ULINT index goes as uint64_t, so that one beyond 2^63 stays outside.
        const Type* it = e.args[k]->type;
        const bool u64 = it && base_of(*it).kind == TypeKind::ulint;
        std::string ix = std::string(u64 ? "static_cast<uint64_t>(" : "static_cast<int64_t>(") +
                         value(*e.args[k]) + ")";
        std::string lo = std::to_string(d.low) + "LL";
        std::string n = std::to_string(d.count()) + "LL";
        flat = k == 1 ? "st_rt::index1(" + ix + ", " + lo + ", " + n + ")"
                      : "st_rt::index_next(" + flat + ", " + ix + ", " + lo + ", " + n + ")";
      }
      return "st_rt::elem(" + place(*e.args[0]) + ", " + flat + ", " + loc() + ")";
    }
    default:
      // Bits end here too: they have no address, so assign() and reference() deal with them before
      // asking for a place.
      refuse(e.pos, "this expression as a place");
      return "0";
  }
}

std::string StEmitter::call(const Expr& e) {
  // A block has no result value; its calls are written as statements by statement().
  if (e.type && e.type->kind == TypeKind::function_block) {
    refuse(e.pos, "a block call inside an expression");
    return "0";
  }
  const PouModel* f = model_.find_pou(e.name);
  if (f && f->kind == PouKind::function) {
    // Arguments in the order of the parameters: inputs by value, in-outs and outputs as
    // pointers. What needs a copy (a forceable wrapper, a bit, an output converted, negated
    // or left open) is a local of a lambda around the call, stored back after it.
    std::vector<const Symbol*> inputs;
    // Positional arguments skip the outputs but count the in-outs. With an input X, an output Q
    // and an in-out Y, f(a, b) gives a to X and b to Y.
    for (const Symbol* s : f->params)
      if (s->var_kind != VarKind::output) inputs.push_back(s);
    std::vector<std::string> args(f->params.size());
    std::string before, after;
    // Looks the parameter up by its address, so `args` stays in declaration order however the call
    // was written.
    auto slot = [&](const Symbol* s) {
      return size_t(std::find(f->params.begin(), f->params.end(), s) - f->params.begin());
    };
    size_t positional = 0;
    for (const CallArg& a : e.call_args) {
      const Symbol* p = nullptr;
      if (a.name.empty()) {
        p = positional < inputs.size() ? inputs[positional++] : nullptr;
      } else {
        for (const Symbol* x : f->params)
          if (x->name == a.name) p = x;
      }
      if (!p) continue;
      if (p->var_kind == VarKind::output) {
        const Expr* t = a.value.get();
        // The callee may write straight into the target only if nothing has to happen to the value
        // afterwards. A string declared shorter than 80 takes the detour because assign() has to
        // cut it to its length.
        bool direct = t && !a.negated && t->type && cpp_type(*t->type) == cpp_type(*p->type) &&
                      !(t->type->kind == TypeKind::string && t->type->length < 80);
        std::string addr;
        if (direct && t->kind == ExprKind::name && t->symbol)
          addr = access_.address(*t->symbol);
        else if (direct && (t->kind == ExprKind::member || t->kind == ExprKind::index))
          addr = "&" + place(*t);
        // Still empty for a variable that access_ gives no address for, for a bit, and for an
        // output that needs work or was left open. The callee then writes to a temporary, and
        // without a target nothing is stored back.
        if (addr.empty()) {
          std::string tmp = "st_io_" + std::to_string(next_id_++);
          before += " " + declare_local(*p->type, tmp) + ";";
          addr = "&" + tmp;
          if (t) {
            // The negation is applied to the parameter's own type, before the cast to the type of
            // the target.
            std::string v = a.negated ? "(!" + tmp + ")" : tmp;
            if (t->type && cpp_type(*t->type) != cpp_type(*p->type))
              v = "static_cast<" + cpp_type(*t->type) + ">(" + v + ")";
            after += " " + assign(*t, v);
          }
        }
        args[slot(p)] = addr;
      } else if (p->var_kind == VarKind::in_out) {
        args[slot(p)] = reference(*a.value, before, after);
      } else {
        args[slot(p)] = as(*a.value, *p->type);
      }
    }
    // Fills what the call left out, so that the C++ call has its full list: an output gets a
    // temporary whose value is dropped, an input its declared initial value or else a
    // value-initialised one.
    for (size_t k = 0; k < f->params.size(); ++k) {
      if (!args[k].empty()) continue;
      const Symbol* p = f->params[k];
      const VarDecl* d = p->decl;
      if (p->var_kind == VarKind::output) {
        std::string tmp = "st_io_" + std::to_string(next_id_++);
        before += " " + declare_local(*p->type, tmp) + ";";
        args[k] = "&" + tmp;
      } else if (d && d->init && d->init->kind == Initializer::expr) {
        args[k] = as(*d->init->value, *p->type);
      } else {
        args[k] = cpp_type(*p->type) + "{}";
      }
    }
    std::string c = access_.call_function(*f, args);
    if (before.empty() && after.empty()) return c;
    // A call can stand inside a larger expression, where statements are not allowed, so they go
    // into a lambda run on the spot. The result is held in st_r while the outputs are copied to
    // their targets.
    return "[&]() {" + before + " auto st_r = " + c + ";" + after + " return st_r; }()";
  }
  return standard(e);
}

// Writes a call of a standard function. The arguments are first brought into one list, then the
// name picks the form; an operator and its function form mostly lead to the same helpers as in
// binary().
std::string StEmitter::standard(const Expr& e) {
  const std::string& n = e.name;
  const Type& t = *e.type;
  std::string ct = cpp_type(t);
  // The arguments in order: positional first, then named ones by their number (IN1, IN2...)
  // or the function's parameter order.
  std::vector<const Expr*> args;
  std::vector<std::pair<std::string, const Expr*>> named;
  for (const CallArg& a : e.call_args) {
    if (a.name.empty())
      args.push_back(a.value.get());
    else
      named.emplace_back(a.name, a.value.get());
  }
  static const std::vector<std::string> order = {"G",   "K", "MN", "IN", "IN0", "IN1",
                                                 "IN2", "N", "MX", "L",  "P"};
  auto rank = [&](const std::string& s) -> long {
    // Numbered inputs are ranked by value, IN2 as 102 and IN10 as 110, since by text IN10 would
    // come before IN2. At most nine digits are read, which fit a long of 32 bits.
    if (s.size() > 2 && s.compare(0, 2, "IN") == 0 &&
        std::all_of(s.begin() + 2, s.end(), ::isdigit))
      return 100 + std::stol(s.substr(2, 9));
    auto it = std::find(order.begin(), order.end(), s);
    if (n == "LIMIT" && s == "IN") return 1;  // MN, IN, MX
    return it == order.end() ? 1000 : long(it - order.begin());
  };
  // Stable, so names of equal rank keep the order in which they were written.
  std::stable_sort(named.begin(), named.end(),
                   [&](auto& x, auto& y) { return rank(x.first) < rank(y.first); });
  for (auto& [k, v] : named) args.push_back(v);
  auto arg = [&](size_t k) { return k < args.size() ? args[k] : nullptr; };
  auto list = [&](size_t from, const Type& as_t) {
    std::string s;
    for (size_t k = from; k < args.size(); ++k) s += (k > from ? ", " : "") + as(*args[k], as_t);
    return s;
  };
  // The common type of the arguments of comparisons.
  auto common = [&]() -> const Type* {
    // Moves to a wider type whenever one turns up: SINT, DINT, INT goes from SINT to DINT and
    // stays there, as DINT does not widen to INT.
    const Type* c = args.empty() ? nullptr : args[0]->type;
    for (const Expr* a : args)
      if (c && a->type && widens(base_of(*c).kind, base_of(*a->type).kind)) c = a->type;
    return c;
  };
  auto dint = [&](size_t k) { return "static_cast<int32_t>(" + value(*arg(k)) + ")"; };
  if (n == "LEN") return "static_cast<int16_t>(st_rt::string_len(" + value(*arg(0)) + "))";
  if (n == "LEFT" || n == "RIGHT")
    return "_string_" + std::string(n == "LEFT" ? "left" : "right") + "(" + value(*arg(0)) + ", " +
           dint(1) + ")";
  if (n == "MID") return "_string_mid(" + value(*arg(0)) + ", " + dint(1) + ", " + dint(2) + ")";
  if (n == "INSERT")
    return "_string_insert(" + value(*arg(0)) + ", " + value(*arg(1)) + ", " + dint(2) + ")";
  if (n == "DELETE")
    return "_string_delete(" + value(*arg(0)) + ", " + dint(1) + ", " + dint(2) + ")";
  if (n == "REPLACE")
    return "_string_replace(" + value(*arg(0)) + ", " + value(*arg(1)) + ", " + dint(2) + ", " +
           dint(3) + ")";
  if (n == "FIND") return "_string_find(" + value(*arg(0)) + ", " + value(*arg(1)) + ")";
  if (n == "CONCAT") {
    // The callee is told how many strings follow: CONCAT(a, b, c) becomes _string_concat(3, a, b,
    // c).
    std::string s = "_string_concat(" + std::to_string(args.size());
    for (const Expr* a : args) s += ", " + value(*a);
    return s + ")";
  }
  // Has to come after the string functions above and before the general ones below, or MAX of two
  // strings would reach a numeric helper. SEL, MUX and MOVE merely pass values on and go through.
  if (t.kind == TypeKind::string && n != "SEL" && n != "MUX" && n != "MOVE") {
    refuse(e.pos, n + " of strings");
    return ct + "{}";
  }
  if (n == "MAX" || n == "MIN")
    return "st_rt::" + std::string(n == "MAX" ? "max" : "min") + "<" + ct + ">(" + list(0, t) + ")";
  if (n == "LIMIT") return "st_rt::limit<" + ct + ">(" + list(0, t) + ")";
  // The selector keeps its own type; list(1, t) starts behind it and brings just the choices to
  // the result type.
  if (n == "SEL") return "st_rt::sel<" + ct + ">(" + value(*arg(0)) + ", " + list(1, t) + ")";
  if (n == "MUX") return "st_rt::mux<" + ct + ">(" + value(*arg(0)) + ", " + list(1, t) + ")";
  if (n == "MOVE") return as(*arg(0), t);
  if (n == "ABS") return "st_rt::abs<" + ct + ">(" + as(*arg(0), t) + ")";
  static const char* const maths[] = {"SQRT", "LN",  "LOG",  "EXP",  "SIN",
                                      "COS",  "TAN", "ASIN", "ACOS", "ATAN"};
  // The names do not map one to one: ST's LN is C++'s log, and ST's LOG is log10. The argument is
  // cast to the result type first, so a REAL picks the float overload.
  for (const char* m : maths) {
    if (n != m) continue;
    std::string fn = n == "LN"     ? "log"
                     : n == "LOG"  ? "log10"
                     : n == "SQRT" ? "sqrt"
                     : n == "EXP"  ? "exp"
                     : n == "SIN"  ? "sin"
                     : n == "COS"  ? "cos"
                     : n == "TAN"  ? "tan"
                     : n == "ASIN" ? "asin"
                     : n == "ACOS" ? "acos"
                                   : "atan";
    return "static_cast<" + ct + ">(std::" + fn + "(" + as(*arg(0), t) + "))";
  }
  if (n == "EXPT")
    return "st_rt::expt<" + ct + ">(" + as(*arg(0), t) + ", static_cast<double>(" + value(*arg(1)) +
           "))";
  if (n == "SHL" || n == "SHR" || n == "ROL" || n == "ROR") {
    std::string f = n == "SHL" ? "shl" : n == "SHR" ? "shr" : n == "ROL" ? "rol" : "ror";
    // The value is brought to the result width before the shift, because the bits that fall out or
    // come round depend on it. The count keeps its own type.
    return "st_rt::" + f + "<" + ct + ">(" + as(*arg(0), t) + ", " + value(*arg(1)) + ")";
  }
  if (n == "NOT")
    return t.kind == TypeKind::boolean ? "(!" + as(*arg(0), t) + ")"
                                       : "st_rt::bit_not<" + ct + ">(" + as(*arg(0), t) + ")";
  if (n == "AND" || n == "OR" || n == "XOR" || n == "ADD" || n == "MUL") {
    std::string s = as(*arg(0), t);
    // Folds from the left, so ADD(a, b, c) becomes add(add(a, b), c), each step in the result
    // type.
    for (size_t k = 1; k < args.size(); ++k) {
      std::string b = as(*args[k], t);
      if ((n == "AND" || n == "OR" || n == "XOR") && t.kind == TypeKind::boolean)
        s = std::string(n == "AND"  ? "st_rt::band("
                        : n == "OR" ? "st_rt::bor("
                                    : "st_rt::bxor(") +
            s + ", " + b + ")";
      else if (n == "AND" || n == "OR" || n == "XOR")
        s = "static_cast<" + ct + ">(" + s +
            (n == "AND"  ? " & "
             : n == "OR" ? " | "
                         : " ^ ") +
            b + ")";
      else if (is_real(t.kind))
        s = "(" + s + (n == "ADD" ? " + " : " * ") + b + ")";
      else
        s = "st_rt::" + std::string(n == "ADD" ? "add" : "mul") + "<" + ct + ">(" + s + ", " + b +
            ")";
    }
    return s;
  }
  if (n == "SUB" || n == "DIV" || n == "MOD") {
    if (is_real(t.kind) && n == "SUB")
      return "st_rt::real_sub(" + as(*arg(0), t) + ", " + as(*arg(1), t) + ")";
    if (is_real(t.kind)) return "(" + as(*arg(0), t) + " / " + as(*arg(1), t) + ")";
    std::string f = n == "SUB" ? "sub" : n == "DIV" ? "div" : "mod";
    return "st_rt::" + f + "<" + ct + ">(" + as(*arg(0), t) + ", " + as(*arg(1), t) +
           (n == "SUB" ? std::string() : std::string(", ") + loc()) + ")";
  }
  static const std::map<std::string, const char*> cmp = {{"GT", ">"},  {"GE", ">="}, {"EQ", "=="},
                                                         {"LE", "<="}, {"LT", "<"},  {"NE", "!="}};
  auto c = cmp.find(n);
  if (c != cmp.end()) {
    const Type* ctp = common();
    std::string s;
    static const std::map<std::string, Op> fn_op = {{"GT", Op::gt}, {"GE", Op::ge}, {"EQ", Op::eq},
                                                    {"LE", Op::le}, {"LT", Op::lt}, {"NE", Op::ne}};
    // With more than two arguments each neighbouring pair has to hold: GT(a, b, c) means a > b and
    // b > c.
    for (size_t k = 0; k + 1 < args.size(); ++k)
      s += std::string(k ? " && " : "") + compare_call(fn_op.at(n), *args[k], *args[k + 1], *ctp);
    return "(" + s + ")";
  }
  if (n == "TRUNC") return "st_rt::trunc<" + ct + ">(" + value(*arg(0)) + ")";
  // A date and a time of day count in the same unit, so joining them into an instant is a plain
  // sum.
  if (n == "ADD_TIME" || n == "ADD_TOD_TIME" || n == "ADD_DT_TIME" || n == "CONCAT_DATE_TOD")
    return "st_rt::add<int64_t>(" + value(*arg(0)) + ", " + value(*arg(1)) + ")";
  if (n.compare(0, 4, "SUB_") == 0 && is_time_like(t.kind))
    return "st_rt::sub<int64_t>(" + value(*arg(0)) + ", " + value(*arg(1)) + ")";
  if (n == "MUL_TIME" || n == "DIV_TIME") {
    const Expr& b = *arg(1);
    // A real factor goes through double, as for the operators in binary(), so that its fraction
    // counts.
    if (b.type && is_real(base_of(*b.type).kind))
      return "st_rt::conv<int64_t>(static_cast<double>(" + value(*arg(0)) + ")" +
             (n == "MUL_TIME" ? " * " : " / ") + "static_cast<double>(" + value(b) + "))";
    return n == "MUL_TIME" ? "st_rt::mul<int64_t>(" + value(*arg(0)) + ", static_cast<int64_t>(" +
                                 value(b) + "))"
                           : "st_rt::div<int64_t>(" + value(*arg(0)) + ", static_cast<int64_t>(" +
                                 value(b) + "), " + loc() + ")";
  }
  size_t p = n.find("_TO_");
  if (p != std::string::npos && args.size() == 1) {
    if (t.kind == TypeKind::string ||
        (args[0]->type && base_of(*args[0]->type).kind == TypeKind::string)) {
      refuse(e.pos, "conversions from and to STRING");
      return ct + "{}";
    }
    std::string from = n.substr(0, p);
    // The remainder by 86400000000 is the time of day, and what is left without it is the date:
    // 86400000005 splits into 86400000000 and 5.
    if (n == "DT_TO_DATE")
      return "st_rt::sub<int64_t>(" + value(*arg(0)) + ", st_rt::mod<int64_t>(" + value(*arg(0)) +
             ", 86400000000LL, " + loc() + "))";
    if (n == "DT_TO_TOD")
      return "st_rt::mod<int64_t>(" + value(*arg(0)) + ", 86400000000LL, " + loc() + ")";
    // Only the target type is named; the helper learns the source type from its argument.
    return "st_rt::conv<" + ct + ">(" + value(*arg(0)) + ")";
  }
  refuse(e.pos, "the function " + n);
  return ct + "{}";
}

// A statement (on one line) storing v into the target.
std::string StEmitter::assign(const Expr& target, const std::string& v) {
  const Type& t = *target.type;
  // Cuts the text to the declared length before it is stored, whichever way the target is reached.
  // Longer strings go on to the general cases below.
  if (t.kind == TypeKind::string && t.length < 80) {
    std::string cut = "st_rt::string_cut(" + v + ", " + std::to_string(t.length) + ")";
    if (target.kind == ExprKind::name && target.symbol) return access_.write(*target.symbol, cut);
    return place(target) + " = " + cut + ";";
  }
  if (target.kind == ExprKind::name && target.symbol && is_elementary(base_of(t).kind))
    return access_.write(*target.symbol, v);
  if (target.kind == ExprKind::bit) {
    const Expr& w = *target.args[0];
    std::string n = std::to_string(target.bit_index) + "u";
    // A bit is changed by reading the whole word, setting the bit and writing the word back. A
    // named variable does this through read() and write(), so that its wrapper is respected.
    if (w.kind == ExprKind::name && w.symbol)
      return access_.write(*w.symbol,
                           "st_rt::set_bit(" + access_.read(*w.symbol) + ", " + n + ", " + v + ")");
    // Binding the place to st_w works out its indices once for both the read and the write. The
    // braces let several such stores share a line.
    return "{ auto& st_w = " + place(w) + "; st_w = st_rt::set_bit(st_w, " + n + ", " + v + "); }";
  }
  // C arrays cannot be assigned with =, so they are copied by a helper.
  if (t.kind == TypeKind::array) return "st_rt::copy(" + place(target) + ", " + v + ");";

  return place(target) + " = " + v + ";";
}

// A zero-initialised local of an elementary or aggregate type (arrays as C arrays).
std::string StEmitter::declare_local(const Type& t, const std::string& name) {
  std::string dims;
  const Type* el = &t;
  // The dimensions of one array are multiplied into one, to match the flat index of place(), while
  // an array of arrays gets a bracket for each level. ARRAY[1..2, 1..3] OF ARRAY[0..3] OF INT
  // becomes int16_t name[6][4]{}.
  while (el->kind == TypeKind::array && el->element) {
    uint64_t n = 1;
    for (const ArrayDim& d : el->dims) n *= d.count();
    dims += "[" + std::to_string(n) + "]";
    el = el->element;
  }
  return cpp_type(*el) + " " + name + dims + "{}";
}

// A pointer to the variable given for an in-out: its storage where it is plain storage
// (members, elements, locals, aggregates), else a copy declared into `before` and stored back
// into the variable by `after` (forceable wrappers, bits).
std::string StEmitter::reference(const Expr& arg, std::string& before, std::string& after) {
  std::string addr;
  if (arg.kind == ExprKind::name && arg.symbol) {
    addr = access_.address(*arg.symbol);
  } else if (arg.kind == ExprKind::member || arg.kind == ExprKind::index) {
    addr = "&" + place(arg);
  }
  if (!addr.empty()) return addr;
  std::string tmp = "st_io_" + std::to_string(next_id_++);
  // The copy starts with the variable's present value, because the callee may read an in-out
  // before writing it. A temporary for an output can start at zero.
  before += " " + cpp_type(*arg.type) + " " + tmp + " = " + value(arg) + ";";
  after += " " + assign(arg, tmp);
  return "&" + tmp;
}

void StEmitter::line(const SourcePos& p, std::string& out) {
  // Without a known position nothing is written, and the current file and line stay those of the
  // statement before.
  if (!p.known()) return;
  const std::string& path = file_name(p.file);
  cur_file_ = path;
  cur_line_ = p.line;
  std::string quoted;
  for (char c : path) {
    // The name goes into a C++ string, so C:\a has to be written as C:\\a.
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  out += "#line " + std::to_string(p.line) + " \"" + quoted + "\"\n";
}

std::string StEmitter::statements(const StmtList& body, int indent) {
  std::string out;
  for (const StmtPtr& s : body)
    if (s) statement(*s, indent, out);
  return out;
}

// A condition without the parentheses of its outermost operator (if ((a == b)) warns).
static std::string unparen(std::string s) {
  // Both ends being parentheses is not enough: "(a) == (b)" closes its first one before the end
  // and is returned whole, while "(a == b)" loses the outer pair.
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return s;
  int depth = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '(') ++depth;
    if (s[k] == ')' && --depth == 0 && k + 1 != s.size()) return s;
  }
  return s.substr(1, s.size() - 2);
}

// A site number, not a file name: the image keeps no path of the build machine, and the
// variable list names the POU and file of each number. One emitter writes one POU, so the
// table is searched only when the file changes (a project's table holds a pair per POU).
std::string StEmitter::loc() {
  if (sites_ && (site_ == kNoSite || site_file_ != cur_file_)) {
    const std::pair<std::string, std::string> key{pou_, cur_file_};
    // Finds the pair or appends it. An index already written into code stays right only as long as
    // entries are neither removed nor reordered.
    site_ = size_t(std::find(sites_->begin(), sites_->end(), key) - sites_->begin());
    if (site_ == sites_->size()) sites_->push_back(key);
    site_file_ = cur_file_;
  }
  return std::to_string(sites_ ? site_ : 0) + "u, " + std::to_string(cur_line_) + "u";
}

// Each statement's own code stays on the line after its #line directive (the bodies of
// compound statements get theirs), so compiler messages and debuggers land on the ST line.
void StEmitter::statement(const Statement& s, int indent, std::string& out) {
  std::string pad(size_t(indent) * 2, ' ');
  if (s.kind == StmtKind::empty) return;
  // Has to come before any expression text is built, since loc() uses the line set here.
  line(s.pos, out);
  switch (s.kind) {
    case StmtKind::empty:
      return;
    case StmtKind::assign: {
      std::string v = s.value->type ? as(*s.value, *s.target->type) : "0";
      out += pad + assign(*s.target, v) + "\n";
      return;
    }
    case StmtKind::call: {
      const Expr& c = *s.value;
      if (!c.type || c.type->kind != TypeKind::function_block) {
        // The cast to void shows that the result is dropped on purpose and keeps compilers from
        // warning about it.
        out += pad + "(void)" + value(c) + ";\n";
        return;
      }
      const Type& fb = *c.type;
      std::vector<const Field*> inputs;
      // Positional arguments count the visible inputs and in-outs in the order of the fields;
      // hidden fields and outputs take no position.
      for (const Field& f : fb.fields)
        if (!f.hidden && (f.direction == VarKind::input || f.direction == VarKind::in_out))
          inputs.push_back(&f);
      // The call becomes one braced line: bind the instance to st_i, store the inputs, run the
      // block, then copy the outputs. The reference saves working out the place again for each
      // field.
      std::string code = "{ auto& st_i = " + place(*c.args[0]) + ";";
      std::string after;
      size_t positional = 0;
      for (const CallArg& a : c.call_args) {
        const Field* f = nullptr;
        if (a.name.empty())
          f = positional < inputs.size() ? inputs[positional++] : nullptr;
        else
          f = fb.field(a.name);
        if (!f) continue;
        if (a.output) {
          if (!a.value) continue;
          // Collected in `after`, because an output has its new value only once the block has run.
          std::string v = "st_i." + f->spelling;
          if (a.negated) v = "(!" + v + ")";
          if (a.value->type && cpp_type(*a.value->type) != cpp_type(*f->type))
            v = "static_cast<" + cpp_type(*a.value->type) + ">(" + v + ")";
          after += " " + assign(*a.value, v);
        } else if (f->direction == VarKind::in_out && !fb.library) {
          std::string r = reference(*a.value, code, after);
          code += " st_i." + f->spelling + " = " + r + ";";
        } else if (f->direction == VarKind::in_out) {
          code += " st_i." + f->spelling + " = " + value(*a.value) + ";";
          after += " " + assign(*a.value, "st_i." + f->spelling);
        } else {
          code += " st_i." + f->spelling + " = " + as(*a.value, *f->type) + ";";
        }
      }
      out += pad + code + " " + access_.call_block(fb, "st_i") + after + " }\n";
      return;
    }
    case StmtKind::if_: {
      for (size_t k = 0; k < s.conditions.size(); ++k) {
        // An ELSIF gets a directive of its own, written before its condition is built, so that
        // both the compiler and loc() name the right line.
        if (k > 0) line(s.conditions[k]->pos, out);
        out += pad + (k == 0 ? "if (" : "} else if (") + unparen(value(*s.conditions[k])) + ") {\n";
        out += statements(s.bodies[k], indent + 1);
      }
      if (s.has_else) out += pad + "} else {\n" + statements(s.else_body, indent + 1);
      out += pad + "}\n";
      return;
    }
    case StmtKind::case_: {
      const Type& t = *s.value->type;
      int id = next_id_++;
      std::string sel = "st_sel_" + std::to_string(id);
      // The selector is evaluated once into a constant, so a call in it runs one time however many
      // labels are compared. The outer braces keep the name local.
      out += pad + "{ const " + cpp_type(t) + " " + sel + " = " + value(*s.value) + ";\n";
      bool first = true;
      for (const CaseBranch& b : s.branches) {
        std::string cond;
        for (const CaseLabel& l : b.labels) {
          if (!cond.empty()) cond += " || ";
          Value lo, hi;
          lo.kind = hi.kind = Value::integer;
          lo.i = l.low_value;
          hi.i = l.high_value;
          // A bound at the end of the selector's type is left out (C++ compilers warn
          // about a comparison that is always true).
          if (l.low_value == l.high_value) {
            cond += "(" + sel + " == " + constant(lo, t) + ")";
          } else {
            std::string both;
            // For a USINT selector, 0..10 leaves just sel <= 10, and 0..255 leaves no bound, so
            // "true" is written.
            if (!at_type_end(l.low_value, t, false)) both = sel + " >= " + constant(lo, t);
            if (!at_type_end(l.high_value, t, true))
              both += (both.empty() ? "" : " && ") + sel + " <= " + constant(hi, t);
            cond += "(" + (both.empty() ? std::string("true") : both) + ")";
          }
        }
        // A branch without labels is still emitted with its body, under a condition that does not
        // hold.
        if (cond.empty()) cond = "false";
        line(b.pos, out);
        out += pad + "  " + (first ? "if (" : "} else if (") + unparen(cond) + ") {\n" +
               statements(b.body, indent + 2);
        first = false;
      }
      if (s.has_else) {
        // `first` still being set means that no branch opened an if, so the ELSE part becomes a
        // plain block. The same flag decides below whether there is a brace to close.
        out += pad + "  " + (first ? "{\n" : "} else {\n") + statements(s.else_body, indent + 2);
        first = false;
      }
      if (!first) out += pad + "  }\n";
      out += pad + "}\n";
      return;
    }
    case StmtKind::for_: {
      const Expr& v = *s.target;
      const Type& t = *v.type;
      std::string ct = cpp_type(t);
      int id = next_id_++;
      std::string sfx = "_" + std::to_string(id);
      std::string rd = v.symbol ? access_.read(*v.symbol) : "0";
      Value one;
      one.kind = Value::integer;
      one.i = 1;
      // Limit and step are worked out once, before the start value is stored, so FOR i := 1 TO i
      // uses the old i as its limit. A step of 0 is noted and the body skipped; otherwise the sign
      // of the step picks the test, so 5 TO 1 BY -2 enters because 5 >= 1. The text leaves three
      // braces open, which `step` closes.
      std::string head =
          "{ const " + ct + " st_to" + sfx + " = " + as(*s.to, t) + "; const " + ct + " st_by" +
          sfx + " = " + (s.by ? as(*s.by, t) : constant(one, t)) + "; " + ct + " st_nx" + sfx +
          " = " + as(*s.value, t) + "; " + assign(v, "st_nx" + sfx) + " if (st_by" + sfx +
          " == 0) { st_rt::note(st_rt::events.for_step0, " + loc() + "); } else if (st_by" + sfx +
          " > 0 ? " + rd + " <= st_to" + sfx + " : " + rd + " >= st_to" + sfx + ") { for (;;) {";
      // The break stands before the assignment, so the variable is not moved on once for_next says
      // stop. A plain i <= 255 test would not end a USINT loop, as it holds for each value of the
      // type.
      std::string step = "if (!st_rt::for_next<" + ct + ">(" + rd + ", st_by" + sfx + ", st_to" +
                         sfx + ", &st_nx" + sfx + ")) break; " + assign(v, "st_nx" + sfx) +
                         " } } }";
      // Pushed before the body is built, so that EXIT and CONTINUE inside find this loop. They set
      // its flags, which is why the entry is copied only after the body and before the pop.
      loops_.push_back({id});
      std::string body = statements(s.bodies[0], indent + 1);
      Loop lp = loops_.back();
      loops_.pop_back();
      out += pad + head + "\n" + body;
      // The body has moved the line on; this brings the step back to the line of the FOR.
      line(s.pos, out);
      // The label stands in front of the step, so CONTINUE still advances the loop. Labels are
      // written only if used, since compilers warn about unused ones.
      out += pad + (lp.next_used ? "st_next" + sfx + ":; " : std::string()) + step + "\n";
      // Stands behind the closing braces, and its empty statement is needed because a label has to
      // be followed by one.
      if (lp.exit_used) out += pad + "st_exit" + sfx + ":;\n";
      return;
    }
    case StmtKind::while_:
    case StmtKind::repeat: {
      int id = next_id_++;
      std::string sfx = "_" + std::to_string(id);
      std::string cond = unparen(value(*s.value));
      loops_.push_back({id});
      std::string body = statements(s.bodies[0], indent + 1);
      Loop lp = loops_.back();
      loops_.pop_back();
      // WHILE tests at the top of each pass. CONTINUE jumps to the end of the body, from where the
      // next pass begins with that test.
      out += pad + "for (;;) { st_rt::progress();" +
             (s.kind == StmtKind::while_ ? " if (!(" + cond + ")) break;" : "") + "\n";
      out += body;
      if (s.kind == StmtKind::repeat) line(s.value->pos, out);
      // For REPEAT the label comes before the test, so CONTINUE still evaluates the UNTIL
      // condition.
      out += pad + (lp.next_used ? "st_next" + sfx + ":; " : std::string()) +
             (s.kind == StmtKind::repeat ? "if (" + cond + ") break; " : "") + "}\n";
      if (lp.exit_used) out += pad + "st_exit" + sfx + ":;\n";
      return;
    }
    case StmtKind::exit:
    case StmtKind::continue_: {
      // Outside a loop there is no label to jump to, so nothing is written.
      if (loops_.empty()) return;
      Loop& lp = loops_.back();
      bool ex = s.kind == StmtKind::exit;
      (ex ? lp.exit_used : lp.next_used) = true;
      // A C++ continue would skip the step or the UNTIL test at the end of the loop, hence the
      // jump to a numbered label. This asks that temporaries in a body stay inside braces or a
      // lambda: C++ forbids a jump past an initialised declaration in the same scope.
      out += pad + "goto st_" + (ex ? "exit_" : "next_") + std::to_string(lp.id) + ";\n";
      return;
    }
    case StmtKind::return_:
      // Left to access_, because what a RETURN has to write depends on the kind of unit around it.
      out += pad + access_.return_statement() + "\n";
      return;
  }
}

}  // namespace plcc::st
