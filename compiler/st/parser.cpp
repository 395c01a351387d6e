/*
 * Recursive-descent parser that turns the token list of one Structured Text file into a
 * CompilationUnit tree. parse_file lexes the source and hands the tokens to parse, which builds a
 * Parser and calls run; from there declarations, statements and expressions are read by methods
 * that call one another and share one cursor, i_. A syntax error is reported and thrown as Bail,
 * which the nearest loop over items catches; that loop skips to a boundary and goes on, so one run
 * can report several errors. Exceeding a nesting or operator limit throws TooDeep instead, which
 * ends the parse with what has been collected so far.
 */
#include "st/parser.h"

#include <algorithm>
#include <set>
#include <string>

#include "source/reserved.h"
#include "st/lexer.h"

namespace plcc::st {

namespace {

// Words that ident refuses as names. Type names such as INT or STRING and the task parameters
// INTERVAL, PRIORITY and SINGLE are not in the set, because the grammar reads those through ident
// or tests for them itself. The transparent std::less<> lets is_keyword look up a string_view
// without building a string. Lookups are case-sensitive, so callers pass the upper-case form.
const std::set<std::string, std::less<>>& keywords() {
  static const std::set<std::string, std::less<>> k = {"AND",
                                                       "ARRAY",
                                                       "AT",
                                                       "BY",
                                                       "CASE",
                                                       "CONFIGURATION",
                                                       "CONSTANT",
                                                       "CONTINUE",
                                                       "DO",
                                                       "ELSE",
                                                       "ELSIF",
                                                       "END_CASE",
                                                       "END_CONFIGURATION",
                                                       "END_FOR",
                                                       "END_FUNCTION",
                                                       "END_FUNCTION_BLOCK",
                                                       "END_IF",
                                                       "END_PROGRAM",
                                                       "END_REPEAT",
                                                       "END_RESOURCE",
                                                       "END_STRUCT",
                                                       "END_TYPE",
                                                       "END_VAR",
                                                       "END_WHILE",
                                                       "EXIT",
                                                       "FOR",
                                                       "FUNCTION",
                                                       "FUNCTION_BLOCK",
                                                       "IF",
                                                       "MOD",
                                                       "NON_RETAIN",
                                                       "NOT",
                                                       "OF",
                                                       "ON",
                                                       "OR",
                                                       "PROGRAM",
                                                       "REPEAT",
                                                       "RESOURCE",
                                                       "RETAIN",
                                                       "RETURN",
                                                       "STRUCT",
                                                       "TASK",
                                                       "THEN",
                                                       "TO",
                                                       "TYPE",
                                                       "UNTIL",
                                                       "VAR",
                                                       "VAR_ACCESS",
                                                       "VAR_CONFIG",
                                                       "VAR_EXTERNAL",
                                                       "VAR_GLOBAL",
                                                       "VAR_INPUT",
                                                       "VAR_IN_OUT",
                                                       "VAR_OUTPUT",
                                                       "VAR_TEMP",
                                                       "WHILE",
                                                       "WITH",
                                                       "XOR",
                                                       "TRUE",
                                                       "FALSE"};
  return k;
}

// Words that can open a top-level item, which makes them the points where recovery stops. PROGRAM
// and VAR_GLOBAL may also stand inside a CONFIGURATION, so configuration() exempts those two when
// it uses this test to notice a missing END_CONFIGURATION.
bool top_level_word(const Token& t) {
  return t.is("FUNCTION") || t.is("FUNCTION_BLOCK") || t.is("PROGRAM") || t.is("TYPE") ||
         t.is("CONFIGURATION") || t.is("VAR_GLOBAL");
}

// VAR_GLOBAL is in this set and in top_level_word as well; pou() excludes it, so a VAR_GLOBAL
// after a POU header is not read as one of the POU's own blocks.
bool var_block_word(const Token& t) {
  return t.is("VAR") || t.is("VAR_INPUT") || t.is("VAR_OUTPUT") || t.is("VAR_IN_OUT") ||
         t.is("VAR_TEMP") || t.is("VAR_EXTERNAL") || t.is("VAR_GLOBAL");
}

struct Bail {};     // a syntax error already reported: resume at the next boundary
struct TooDeep {};  // nesting limit: stop parsing this file

class Parser {
 public:
  Parser(std::vector<Token> toks, uint32_t file, Diagnostics& d)
      : t_(std::move(toks)), file_(file), diags_(d) {
    // The cursor logic relies on an end token in last place: cur() indexes without a check, and
    // the loops stop at Tok::end. Adding one here makes an empty or unterminated list work too.
    if (t_.empty() || t_.back().kind != Tok::end) t_.push_back(Token{});
  }

  // TooDeep is caught outside the loop and Bail inside it, so a syntax error costs at most the
  // current top-level item while a limit error ends the file. Either way the items already stored
  // in the unit are returned.
  CompilationUnit run() {
    CompilationUnit u;
    u.file = file_;
    try {
      while (!at(Tok::end)) {
        size_t before = i_;
        try {
          top_level(u);
        } catch (const Bail&) {
          sync_top(before);
        }
      }
    } catch (const TooDeep&) {
    }
    return u;
  }

 private:
  // ---- tokens --------------------------------------------------------------------------
  const Token& cur() const { return t_[i_]; }
  // Lookahead past the end is clamped to the last token, so callers can ask for peek(2) near the
  // end of the file and simply see Tok::end.
  const Token& peek(size_t n = 1) const { return t_[std::min(i_ + n, t_.size() - 1)]; }
  bool at(Tok k) const { return cur().kind == k; }
  bool at_kw(std::string_view w) const { return cur().is(w); }
  // Returns the current token and advances, but stays on the last one, so taking at the end of the
  // file yields the end token again. The reference points into t_, which does not change after
  // construction, so callers may keep it while the cursor moves on.
  const Token& take() {
    const Token& r = t_[i_];
    if (i_ + 1 < t_.size()) ++i_;
    return r;
  }
  bool accept(Tok k) {
    if (!at(k)) return false;
    take();
    return true;
  }
  bool accept_kw(std::string_view w) {
    if (!at_kw(w)) return false;
    take();
    return true;
  }

  std::string describe(const Token& t) const {
    if (t.kind == Tok::end) return "end of file";
    if (t.kind == Tok::identifier)
      return (keywords().count(t.upper) ? "keyword '" : "'") + t.text + "'";
    return "'" + t.text + "'";
  }

  // Being noreturn, it can close functions that must return a value, such as primary() and
  // statement(), without a dummy return after it.
  [[noreturn]] void fail(const std::string& expected) {
    // An invalid token was reported by the lexer already.
    if (!at(Tok::invalid)) error_at(cur(), "expected " + expected + ", found " + describe(cur()));
    throw Bail{};
  }

  // Reports through this function are silenced when the previous one was at the same position.
  // Only the latest position is remembered, which is enough because the cursor does not move
  // backwards.
  void error_at(const Token& t, const std::string& msg) {
    // Only the first error at a token: recovery may revisit it.
    if (t.pos == last_error_) return;
    last_error_ = t.pos;
    diags_.error(t.pos, msg);
  }

  // The ';' that ends a declaration or statement. When it is missing but what follows
  // starts on a new line or is a keyword, the item is complete: report it and go on from
  // there, so the next declaration or statement is not lost to recovery.
  void end_of_item() {
    if (accept(Tok::semicolon)) return;
    // The last token taken, whose line tells whether the current token starts a new one; the index
    // guard covers a cursor still at the first token.
    const Token& prev = t_[i_ > 0 ? i_ - 1 : 0];
    bool next_line = cur().pos.line > prev.pos.line;
    // Operator words are left out because they continue an expression rather than begin the next
    // item. For example, x := 1 END_IF reports the missing ';' and returns normally, so END_IF can
    // still close its IF, while x := 1 y := 2 on one line ends in Bail.
    bool keyword = at(Tok::identifier) && keywords().count(cur().upper) && !at_kw("AND") &&
                   !at_kw("OR") && !at_kw("XOR") && !at_kw("MOD") && !at_kw("NOT");
    if (!at(Tok::invalid)) error_at(cur(), "expected ';', found " + describe(cur()));
    if (next_line || keyword || at(Tok::end)) return;
    throw Bail{};
  }

  void expect(Tok k) {
    if (!accept(k)) fail(std::string(tok_name(k)));
  }
  void expect_kw(std::string_view w) {
    if (!accept_kw(w)) fail("'" + std::string(w) + "'");
  }
  // END_IF and its kin: the message names what is being closed.
  void expect_end(std::string_view w, const char* what, SourcePos opened) {
    // Callers also use this when they already know that the closing word is absent, in which case
    // it always throws. opened is the position of the word that started the construct and becomes
    // a note on the error.
    if (accept_kw(w)) {
      accept(Tok::semicolon);  // END_IF; is common and harmless
      return;
    }
    Diagnostic* d = nullptr;
    // The same once-per-token rule as in error_at, written out because the Diagnostic is needed
    // afterwards to attach the note.
    if (cur().pos != last_error_) {
      last_error_ = cur().pos;
      d = &diags_.error(cur().pos, "expected '" + std::string(w) + "' to close the " + what +
                                       ", found " + describe(cur()));
      Diagnostics::note(*d, opened, std::string("the ") + what + " starts here");
    }
    throw Bail{};
  }

  // A name the program declares: also one the generated C++ can carry.
  const Token& declared(const char* what) {
    // A reserved name is reported but still returned, so the declaration is kept and the rest of
    // it is checked. Only a token that is no name at all throws, from within ident().
    const Token& n = ident(what);
    if (reserved_in_generated_code(n.text)) {
      std::string text = n.text;
      diags_.error(n.pos, "'" + text + "' cannot be " + what +
                              (text.find("__") != std::string::npos
                                   ? ": two underscores in a row are not allowed in a name"
                                   : ": the C++ the program is compiled to reserves it") +
                              " (rename it, for example to '" + suggest_free(text) + "')");
    }
    return n;
  }

  static std::string suggest_free(const std::string& text) {
    std::string s;
    for (char c : text) {
      // Drops an underscore that follows another, so a__b becomes a_b before the result is tested.
      if (c == '_' && !s.empty() && s.back() == '_') continue;
      s += c;
    }
    while (reserved_in_generated_code(s) || s.empty()) s += "_1";
    return s;
  }

  // Takes a name that is not a keyword, or reports and throws Bail. The what text completes the
  // message, as in "expected a type name, found ...".
  const Token& ident(const char* what) {
    if (at(Tok::identifier) && !keywords().count(cur().upper)) return take();
    if (at(Tok::identifier))
      error_at(cur(), "'" + cur().text + "' is a keyword and cannot be used as " + what);
    else
      error_at(cur(), std::string("expected ") + what + ", found " + describe(cur()));
    throw Bail{};
  }

  // Guards the parser's own recursion: an instance lives as long as the call that declares it, so
  // depth_ is the number of guarded calls now open. If the constructor throws, the destructor does
  // not run and depth_ stays one too high, which has no effect because TooDeep ends the parse.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) {
      if (++p.depth_ > max_nesting) {
        p.diags_.error(p.cur().pos, "nested too deeply: more than " + std::to_string(max_nesting) +
                                        " levels of expressions, statements or types");
        throw TooDeep{};
      }
    }
    ~Depth() { --p.depth_; }
  };
  // Operators in a row (a + b + c ...) are parsed in a loop, but every later pass walks the
  // tree they make by recursion, one level per operator: the operators open on the path to
  // the current token are limited too, so that no expression can exhaust the stack there.
  struct Chain {
    Parser& p;
    int added = 0;
    explicit Chain(Parser& parser) : p(parser) {}
    void add() {
      // added is raised before the limit test, so the destructor gives back exactly what this
      // object put on chain_, also when add() throws.
      ++added;
      if (++p.chain_ > max_chain) {
        p.diags_.error(p.cur().pos, "expression too long: more than " + std::to_string(max_chain) +
                                        " operators in a row; split it over several statements");
        throw TooDeep{};
      }
    }
    ~Chain() { p.chain_ -= added; }
  };

  // ---- recovery ------------------------------------------------------------------------
  void sync_top(size_t before) {
    // If the failed item took no token, one is dropped here; otherwise run() would meet the same
    // token again and loop forever.
    if (i_ == before) take();
    while (!at(Tok::end) && !top_level_word(cur())) take();
  }

  // Words that end a statement list. Besides the closing words it holds those that start a POU or
  // a variable block, so a body whose END word is missing stops at the next declaration instead of
  // swallowing it. The list takes no decision on which word is right: the caller checks that with
  // expect_end or expect_kw.
  bool stmt_terminator(const Token& t) const {
    static const char* const words[] = {
        "END_IF",        "ELSIF",      "ELSE",           "END_CASE",     "END_FOR",
        "END_WHILE",     "UNTIL",      "END_REPEAT",     "END_FUNCTION", "END_FUNCTION_BLOCK",
        "END_PROGRAM",   "FUNCTION",   "FUNCTION_BLOCK", "PROGRAM",      "TYPE",
        "CONFIGURATION", "VAR_GLOBAL", "END_VAR",        "VAR",          "VAR_INPUT",
        "VAR_OUTPUT",    "VAR_IN_OUT", "VAR_TEMP",       "VAR_EXTERNAL"};
    if (t.kind == Tok::end) return true;
    if (t.kind != Tok::identifier) return false;
    for (const char* w : words)
      if (t.upper == w) return true;
    return false;
  }

  // Skips past the next ';' or up to a terminator, which is left for the enclosing statement to
  // read. The terminator is taken only when nothing has been consumed since before, so that the
  // calling loop makes progress.
  void sync_statement(size_t before) {
    while (!at(Tok::end)) {
      if (accept(Tok::semicolon)) return;
      if (stmt_terminator(cur())) {
        if (i_ == before) take();
        return;
      }
      take();
    }
  }

  // ---- top level -----------------------------------------------------------------------
  void top_level(CompilationUnit& u) {
    if (at_kw("TYPE")) return type_section(u);
    if (at_kw("FUNCTION") || at_kw("FUNCTION_BLOCK") || at_kw("PROGRAM")) {
      u.pous.push_back(pou());
      return;
    }
    if (at_kw("CONFIGURATION")) {
      u.configurations.push_back(configuration());
      return;
    }
    if (at_kw("VAR_GLOBAL")) {
      u.globals.push_back(var_block());
      return;
    }
    fail("TYPE, FUNCTION, FUNCTION_BLOCK, PROGRAM, CONFIGURATION or VAR_GLOBAL");
  }

  void type_section(CompilationUnit& u) {
    SourcePos opened = take().pos;
    while (!at_kw("END_TYPE")) {
      // The loop condition has ruled out END_TYPE, so expect_end throws here, and the Bail goes
      // past the per-declaration handler below up to run(). Types already pushed stay in the unit,
      // since they are stored there directly.
      if (at(Tok::end) || top_level_word(cur())) expect_end("END_TYPE", "TYPE section", opened);
      size_t before = i_;
      try {
        TypeDecl d;
        d.pos = cur().pos;
        const Token& n = declared("a type name");
        // Names are kept twice throughout the tree: the upper-case form, so that Motor and MOTOR
        // are the same name, and the spelling as written in the source.
        d.name = n.upper;
        d.spelling = n.text;
        expect(Tok::colon);
        d.spec = type_spec();
        if (accept(Tok::assign)) d.init = initializer();
        end_of_item();
        u.types.push_back(std::move(d));
      } catch (const Bail&) {
        sync_decl(before, "END_TYPE");
      }
    }
    take();
    accept(Tok::semicolon);
  }

  // The counterpart of sync_statement for lists of declarations. It stops after a ';' or in front
  // of end_word, END_VAR or a top-level word. A stop word that is itself the token that failed,
  // such as a stray END_VAR inside a CONFIGURATION, is taken so that the caller does not see it
  // again.
  void sync_decl(size_t before, std::string_view end_word) {
    while (!at(Tok::end)) {
      if (accept(Tok::semicolon)) return;
      if (at_kw(end_word) || top_level_word(cur()) || at_kw("END_VAR")) {
        if (i_ == before) take();
        return;
      }
      take();
    }
  }

  // Reads one type, recursing for array elements and structure fields; Depth limits that
  // recursion. Names are only recorded and bounds are kept as expressions, so nothing is looked up
  // or evaluated here.
  TypeSpecPtr type_spec() {
    Depth depth(*this);
    auto s = std::make_unique<TypeSpec>();
    s->pos = cur().pos;
    if (accept_kw("STRUCT")) {
      s->kind = TypeSpec::structure;
      while (!at_kw("END_STRUCT")) {
        // END_TYPE counts as a sign of a missing END_STRUCT, because a structure is read inside a
        // TYPE section or a variable block and cannot contain that word.
        if (at(Tok::end) || top_level_word(cur()) || at_kw("END_TYPE"))
          expect_end("END_STRUCT", "STRUCT", s->pos);
        size_t before = i_;
        try {
          s->fields.push_back(var_decl(false));
          end_of_item();
        } catch (const Bail&) {
          sync_decl(before, "END_STRUCT");
        }
      }
      // Takes END_STRUCT only. The ';' after it belongs to the surrounding declaration and is read
      // by its end_of_item().
      take();
      return s;
    }
    if (at(Tok::lparen)) {
      s->kind = TypeSpec::enumeration;
      enum_items(*s);
      return s;
    }
    if (accept_kw("ARRAY")) {
      s->kind = TypeSpec::array;
      expect(Tok::lbracket);
      // One pair of bounds per dimension: ARRAY [1..3, 0..7] OF INT gives two entries in dims.
      do {
        ExprPtr lo = expression();
        expect(Tok::dotdot);
        ExprPtr hi = expression();
        s->dims.emplace_back(std::move(lo), std::move(hi));
      } while (accept(Tok::comma));
      expect(Tok::rbracket);
      expect_kw("OF");
      // An array of arrays comes from this recursion, with the inner array as the element of the
      // outer one.
      s->element = type_spec();
      return s;
    }
    if (at_kw("STRING") || at_kw("WSTRING")) {
      // After the error the type is read as a STRING, so that an optional length and the rest of
      // the declaration are still parsed.
      if (at_kw("WSTRING")) {
        error_at(cur(), "WSTRING is not supported: use STRING");
      }
      take();
      s->kind = TypeSpec::string;
      s->name = "STRING";
      s->spelling = "STRING";
      // The length may be in brackets or parentheses, STRING[80] or STRING(80); without either it
      // stays null.
      if (accept(Tok::lbracket)) {
        s->length = expression();
        expect(Tok::rbracket);
      } else if (accept(Tok::lparen)) {
        s->length = expression();
        expect(Tok::rparen);
      }
      return s;
    }
    const Token& n = ident("a type");
    s->name = n.upper;
    s->spelling = n.text;
    if (at(Tok::lparen)) {
      // INT (0..100) is a subrange; INT (A := 1, B) an enumeration with a base type.
      const Token& a = peek(1);
      const Token& b = peek(2);
      // Two tokens after the '(' decide. In INT (A, B), INT (A) and INT (A := 1) a name is
      // followed by ',', ')' or ':=', so it is an enumeration; in INT (LOW..HIGH) the name is
      // followed by '..', so it is a subrange.
      bool is_enum = a.kind == Tok::identifier && !keywords().count(a.upper) &&
                     (b.kind == Tok::comma || b.kind == Tok::rparen || b.kind == Tok::assign);
      if (is_enum) {
        s->kind = TypeSpec::enumeration;
        enum_items(*s);
        return s;
      }
      take();
      s->kind = TypeSpec::subrange;
      s->low = expression();
      expect(Tok::dotdot);
      s->high = expression();
      expect(Tok::rparen);
    }
    return s;
  }

  // Reads the parentheses itself, so both callers leave the '(' in place. At least one item is
  // required, and a value stays null unless ':=' gives one.
  void enum_items(TypeSpec& s) {
    expect(Tok::lparen);
    do {
      EnumItem it;
      it.pos = cur().pos;
      const Token& n = declared("an enumeration value");
      it.name = n.upper;
      it.spelling = n.text;
      if (accept(Tok::assign)) it.value = expression();
      s.items.push_back(std::move(it));
    } while (accept(Tok::comma));
    expect(Tok::rparen);
  }

  // Chooses between three forms by lookahead: a '[' starts an array, a '(' followed by a name and
  // ':=' starts a structure, and anything else is an expression.
  InitPtr initializer() {
    Depth depth(*this);
    auto in = std::make_unique<Initializer>();
    in->pos = cur().pos;
    if (accept(Tok::lbracket)) {
      in->kind = Initializer::array;
      if (!at(Tok::rbracket)) {
        do {
          // An untyped integer directly followed by '(' is a repeat count. items and repeat grow
          // together: [3(0), 5] gives the items 0 and 5 with the repeats 3 and null, where null
          // stands for an element written without a count.
          if (at(Tok::integer) && cur().lit.type.empty() && peek().kind == Tok::lparen) {
            auto count = std::make_unique<Expr>();
            count->kind = ExprKind::literal;
            count->pos = cur().pos;
            count->lit_kind = Tok::integer;
            count->lit = cur().lit;
            // The first take drops the count, copied above, and the second the '('.
            take();
            take();
            if (at(Tok::rparen)) {  // 3() repeats the element's initial value
              in->items.push_back(nullptr);
            } else {
              in->items.push_back(initializer());
            }
            expect(Tok::rparen);
            in->repeat.push_back(std::move(count));
          } else {
            in->items.push_back(initializer());
            in->repeat.push_back(nullptr);
          }
        } while (accept(Tok::comma));
      }
      expect(Tok::rbracket);
      return in;
    }
    // The ':=' in third place is what tells (X := 1) from a parenthesized expression such as (x +
    // 1) * 2, because ':=' is not an operator in expressions.
    if (at(Tok::lparen) && peek().kind == Tok::identifier && peek(2).kind == Tok::assign) {
      take();
      in->kind = Initializer::structure;
      // field_pos, fields, field_spellings and items are parallel: entry n of each belongs to the
      // same field.
      do {
        in->field_pos.push_back(cur().pos);
        auto f = ident("a field name");
        in->fields.push_back(f.upper);
        in->field_spellings.push_back(f.text);
        expect(Tok::assign);
        in->items.push_back(initializer());
      } while (accept(Tok::comma));
      expect(Tok::rparen);
      return in;
    }
    in->kind = Initializer::expr;
    in->value = expression();
    return in;
  }

  // ---- declarations --------------------------------------------------------------------
  VarDecl var_decl(bool allow_location) {
    VarDecl d;
    d.pos = cur().pos;
    // Names separated by commas share one declaration: a, b : INT := 5 yields a single VarDecl
    // with two names, one type and one initial value. name_pos, names and spellings stay in step.
    do {
      d.name_pos.push_back(cur().pos);
      const Token& n = declared("a variable name");
      d.names.push_back(n.upper);
      d.spellings.push_back(n.text);
    } while (accept(Tok::comma));
    if (at_kw("AT")) {
      // Structure fields pass false for allow_location and variable blocks pass true. The throw
      // gives up this field, and the caller's sync_decl skips the rest of it.
      if (!allow_location) {
        error_at(cur(), "a field of a structure cannot be located with AT");
        throw Bail{};
      }
      take();
      d.location_pos = cur().pos;
      if (!at(Tok::direct)) fail("a direct address such as %IX0.3, %QW2 or %MD4");
      d.location = take().text;
    }
    expect(Tok::colon);
    d.type = type_spec();
    if (accept(Tok::assign)) d.init = initializer();
    return d;
  }

  VarBlock var_block() {
    VarBlock b;
    b.pos = cur().pos;
    // The caller has already checked that this is a word that opens a block, so the last branch of
    // the chain below can only mean VAR_GLOBAL.
    const Token& k = take();
    if (k.is("VAR"))
      b.kind = VarKind::var;
    else if (k.is("VAR_INPUT"))
      b.kind = VarKind::input;
    else if (k.is("VAR_OUTPUT"))
      b.kind = VarKind::output;
    else if (k.is("VAR_IN_OUT"))
      b.kind = VarKind::in_out;
    else if (k.is("VAR_TEMP"))
      b.kind = VarKind::temp;
    else if (k.is("VAR_EXTERNAL"))
      b.kind = VarKind::external;
    else
      b.kind = VarKind::global;
    // Qualifiers are accepted in any order and number. Combinations are only recorded as flags,
    // not judged here.
    for (;;) {
      if (accept_kw("CONSTANT"))
        b.constant = true;
      else if (accept_kw("RETAIN"))
        b.retain = true;
      else if (accept_kw("NON_RETAIN"))
        b.non_retain = true;
      else
        break;
    }
    while (!at_kw("END_VAR")) {
      if (at(Tok::end) || top_level_word(cur()) ||
          (var_block_word(cur()) && !at_kw("VAR_GLOBAL")) || at_kw("END_FUNCTION") ||
          at_kw("END_FUNCTION_BLOCK") || at_kw("END_PROGRAM"))
        expect_end("END_VAR", "variable block", b.pos);
      size_t before = i_;
      try {
        b.vars.push_back(var_decl(true));
        end_of_item();
      } catch (const Bail&) {
        sync_decl(before, "END_VAR");
      }
    }
    take();
    accept(Tok::semicolon);
    return b;
  }

  Pou pou() {
    Pou p;
    p.pos = cur().pos;
    const Token& k = take();
    // These defaults stand for PROGRAM; the branches below replace them for the other two kinds.
    // They are used both for recovery after a bad header and for the closing check.
    const char* end_word = "END_PROGRAM";
    const char* what = "PROGRAM";
    if (k.is("FUNCTION")) {
      p.kind = PouKind::function;
      end_word = "END_FUNCTION";
      what = "FUNCTION";
    } else if (k.is("FUNCTION_BLOCK")) {
      p.kind = PouKind::function_block;
      end_word = "END_FUNCTION_BLOCK";
      what = "FUNCTION_BLOCK";
    }
    try {
      const Token& n = declared("a name");
      p.name = n.upper;
      p.spelling = n.text;
      if (p.kind == PouKind::function) {
        if (accept(Tok::colon)) {
          p.result = type_spec();
        } else {
          // Reported without a throw, so the variable blocks and the body of the function are
          // still parsed.
          error_at(cur(), "a FUNCTION needs a result type: FUNCTION " + p.spelling + " : INT");
        }
      }
    } catch (const Bail&) {
      // After a bad header, skips to the first variable block, or to the end word or next
      // top-level item if there is none. The blocks and the body behind them are then still
      // checked.
      while (!at(Tok::end) && !var_block_word(cur()) && !top_level_word(cur()) && !at_kw(end_word))
        take();
    }
    while (var_block_word(cur()) && !(at_kw("VAR_GLOBAL"))) {
      size_t before = i_;
      try {
        p.blocks.push_back(var_block());
      } catch (const Bail&) {
        // var_block() takes its keyword first, so this is a guard that keeps the loop moving
        // whatever the block did.
        if (i_ == before) take();
      }
    }
    p.body = statements();
    // The position of the closing word, read before expect_end consumes it.
    p.end_pos = cur().pos;
    expect_end(end_word, what, p.pos);
    return p;
  }

  Configuration configuration() {
    Configuration c;
    c.pos = take().pos;
    const Token& n = declared("a configuration name");
    c.name = n.upper;
    c.spelling = n.text;
    // Collects TASK and PROGRAM items written directly in the configuration, without a RESOURCE
    // around them, so that later passes find them in a resource like the others. It is added after
    // the explicit resources and has no name.
    Resource implicit;
    implicit.pos = c.pos;
    bool has_implicit = false;
    while (!at_kw("END_CONFIGURATION")) {
      if (at(Tok::end) || (top_level_word(cur()) && !at_kw("VAR_GLOBAL") && !at_kw("PROGRAM")))
        expect_end("END_CONFIGURATION", "CONFIGURATION", c.pos);
      size_t before = i_;
      try {
        if (at_kw("VAR_GLOBAL")) {
          c.globals.push_back(var_block());
        } else if (at_kw("RESOURCE")) {
          c.resources.push_back(resource());
        } else if (at_kw("TASK") || at_kw("PROGRAM")) {
          resource_item(implicit);
          // Set only once an item was read to its end, so a configuration whose direct items all
          // failed does not gain an empty resource.
          has_implicit = true;
        } else {
          fail("VAR_GLOBAL, RESOURCE, TASK, PROGRAM or END_CONFIGURATION");
        }
      } catch (const Bail&) {
        sync_decl(before, "END_CONFIGURATION");
      }
    }
    take();
    accept(Tok::semicolon);
    if (has_implicit) c.resources.push_back(std::move(implicit));
    return c;
  }

  // The processor type after ON is optional and only recorded.
  Resource resource() {
    Resource r;
    r.pos = take().pos;
    const Token& n = declared("a resource name");
    r.name = n.upper;
    r.spelling = n.text;
    if (accept_kw("ON")) r.on = ident("a processor type").upper;
    while (!at_kw("END_RESOURCE")) {
      // None of these can occur inside a resource, so reaching one means that END_RESOURCE is
      // missing; the Bail goes to configuration().
      if (at(Tok::end) || at_kw("END_CONFIGURATION") || at_kw("RESOURCE"))
        expect_end("END_RESOURCE", "RESOURCE", r.pos);
      size_t before = i_;
      try {
        if (at_kw("VAR_GLOBAL"))
          r.globals.push_back(var_block());
        else
          resource_item(r);
      } catch (const Bail&) {
        sync_decl(before, "END_RESOURCE");
      }
    }
    take();
    accept(Tok::semicolon);
    return r;
  }

  // Reads one TASK or PROGRAM item into r, which is either an explicit resource or the implicit
  // one of the configuration. The item is added only after its ';' has been read, so a failed one
  // leaves r unchanged.
  void resource_item(Resource& r) {
    if (accept_kw("TASK")) {
      TaskDecl t;
      t.pos = cur().pos;
      const Token& n = declared("a task name");
      t.name = n.upper;
      t.spelling = n.text;
      expect(Tok::lparen);
      // The parameters may be left out, as in TASK t(); the expressions for those not given stay
      // null.
      if (!at(Tok::rparen)) {
        do {
          const Token& k = ident("INTERVAL, PRIORITY or SINGLE");
          expect(Tok::assign);
          ExprPtr v = expression();
          if (k.upper == "INTERVAL")
            t.interval = std::move(v);
          else if (k.upper == "PRIORITY")
            t.priority = std::move(v);
          else if (k.upper == "SINGLE")
            t.single = std::move(v);
          else {
            // The value has been parsed by now and is dropped, so an unknown parameter does not
            // stop the ones after it from being read.
            diags_.error(k.pos, "a task has INTERVAL, PRIORITY and SINGLE, not '" + k.text + "'");
          }
        } while (accept(Tok::comma));
      }
      expect(Tok::rparen);
      expect(Tok::semicolon);
      r.tasks.push_back(std::move(t));
      return;
    }
    if (accept_kw("PROGRAM")) {
      ProgramConfig p;
      accept_kw("RETAIN") || accept_kw("NON_RETAIN");
      p.pos = cur().pos;
      const Token& n = declared("a program instance name");
      p.instance = n.upper;
      p.instance_spelling = n.text;
      // WITH binds the instance to a task by name only; whether such a task exists is not checked
      // here, and it may be declared later.
      if (accept_kw("WITH")) {
        p.task_pos = cur().pos;
        p.task = ident("a task name").upper;
      }
      expect(Tok::colon);
      p.type_pos = cur().pos;
      const Token& ty = ident("a program type");
      p.type = ty.upper;
      p.type_spelling = ty.text;
      if (accept(Tok::lparen)) {
        p.args = call_args();
        expect(Tok::rparen);
      }
      expect(Tok::semicolon);
      r.programs.push_back(std::move(p));
      return;
    }
    fail("TASK, PROGRAM or END_RESOURCE");
  }

  // ---- statements ----------------------------------------------------------------------
  StmtList statements(bool in_case = false) {
    StmtList out;
    while (!stmt_terminator(cur())) {
      if (in_case && looks_like_case_label()) break;
      size_t before = i_;
      try {
        out.push_back(statement());
      } catch (const Bail&) {
        sync_statement(before);
      }
    }
    return out;
  }

  // In a CASE branch: the next tokens are `label, label..label :` rather than a statement.
  bool looks_like_case_label() const {
    // Scans ahead without consuming and looks for a ':' outside brackets before any ';' or ':='.
    // For 1, 3..5 : x := 2; the ':' comes first, so it is a label; for y := 3; the ':=' comes
    // first, so it is a statement.
    int depth = 0;
    for (size_t k = i_; k < t_.size(); ++k) {
      const Token& t = t_[k];
      switch (t.kind) {
        case Tok::lparen:
        case Tok::lbracket:
          ++depth;
          break;
        case Tok::rparen:
        case Tok::rbracket:
          --depth;
          break;
        case Tok::colon:
          if (depth == 0) return true;
          break;
        case Tok::semicolon:
        case Tok::assign:
        case Tok::end:
          return false;
        case Tok::identifier:
          // A keyword after the first token, such as THEN in IF x THEN, cannot be part of a label,
          // so the scan ends. The operator words are allowed, since a label is an expression and
          // may be written as 7 MOD 4.
          if (k != i_ && keywords().count(t.upper) && t.upper != "MOD" && t.upper != "AND" &&
              t.upper != "OR" && t.upper != "XOR" && t.upper != "NOT")
            return false;
          break;
        default:
          break;
      }
    }
    return false;
  }

  StmtPtr statement() {
    // Counts nested statements: the body of an IF or a loop comes back here through statements().
    Depth depth(*this);
    auto s = std::make_unique<Statement>();
    s->pos = cur().pos;
    if (accept(Tok::semicolon)) {
      s->kind = StmtKind::empty;
      return s;
    }
    if (accept_kw("IF")) {
      s->kind = StmtKind::if_;
      // conditions and bodies are parallel: IF a ... ELSIF b ... ELSE ... gives two conditions and
      // two bodies, with the ELSE part kept apart in else_body.
      s->conditions.push_back(expression());
      expect_kw("THEN");
      s->bodies.push_back(statements());
      while (accept_kw("ELSIF")) {
        s->conditions.push_back(expression());
        expect_kw("THEN");
        s->bodies.push_back(statements());
      }
      if (at_kw("ELSE")) {
        s->else_pos = take().pos;
        s->has_else = true;
        s->else_body = statements();
      }
      expect_end("END_IF", "IF", s->pos);
      return s;
    }
    if (accept_kw("CASE")) {
      s->kind = StmtKind::case_;
      s->value = expression();
      expect_kw("OF");
      while (!at_kw("ELSE") && !at_kw("END_CASE")) {
        // The loop condition excludes ELSE and END_CASE, so a terminator found here means the CASE
        // was not closed, and expect_end throws.
        if (stmt_terminator(cur())) expect_end("END_CASE", "CASE", s->pos);
        size_t before = i_;
        try {
          CaseBranch b;
          b.pos = cur().pos;
          // A branch may list several labels, 1, 3..5 : for example, where the first has a null
          // high and the second has low 3 and high 5.
          do {
            CaseLabel l;
            l.pos = cur().pos;
            l.low = expression();
            if (accept(Tok::dotdot)) l.high = expression();
            b.labels.push_back(std::move(l));
          } while (accept(Tok::comma));
          expect(Tok::colon);
          // With in_case set, the body ends where the next label begins, because branches have no
          // closing word of their own.
          b.body = statements(true);
          s->branches.push_back(std::move(b));
        } catch (const Bail&) {
          sync_statement(before);
        }
      }
      if (at_kw("ELSE")) {
        s->else_pos = take().pos;
        s->has_else = true;
        s->else_body = statements();
      }
      expect_end("END_CASE", "CASE", s->pos);
      return s;
    }
    if (accept_kw("FOR")) {
      s->kind = StmtKind::for_;
      // The control variable is a plain name, not a member or an array element. It is stored as a
      // name expression so that target has the same form as in an assignment.
      auto v = std::make_unique<Expr>();
      v->kind = ExprKind::name;
      v->pos = cur().pos;
      const Token& n = ident("the control variable");
      v->name = n.upper;
      v->spelling = n.text;
      s->target = std::move(v);
      expect(Tok::assign);
      s->value = expression();
      expect_kw("TO");
      s->to = expression();
      // Without BY the step stays null, which leaves the default to later passes.
      if (accept_kw("BY")) s->by = expression();
      expect_kw("DO");
      s->bodies.push_back(statements());
      expect_end("END_FOR", "FOR loop", s->pos);
      return s;
    }
    if (accept_kw("WHILE")) {
      s->kind = StmtKind::while_;
      s->value = expression();
      expect_kw("DO");
      s->bodies.push_back(statements());
      expect_end("END_WHILE", "WHILE loop", s->pos);
      return s;
    }
    if (accept_kw("REPEAT")) {
      s->kind = StmtKind::repeat;
      // UNTIL is a terminator, so the body stops in front of it.
      s->bodies.push_back(statements());
      expect_kw("UNTIL");
      s->value = expression();
      expect_end("END_REPEAT", "REPEAT loop", s->pos);
      return s;
    }
    if (accept_kw("EXIT") || accept_kw("CONTINUE") || accept_kw("RETURN")) {
      // accept_kw has already moved the cursor, so the matched word is the token before it.
      const Token& k = t_[i_ - 1];
      s->kind = k.is("EXIT")       ? StmtKind::exit
                : k.is("CONTINUE") ? StmtKind::continue_
                                   : StmtKind::return_;
      end_of_item();
      return s;
    }
    if (at(Tok::identifier) && keywords().count(cur().upper) && !at_kw("NOT")) fail("a statement");
    // The left side is read by postfix_expr, not expression, so that in a = 1 the '=' is still the
    // current token and can get its own message below.
    ExprPtr lhs = postfix_expr();
    if (accept(Tok::assign)) {
      s->kind = StmtKind::assign;
      s->target = std::move(lhs);
      s->value = expression();
      end_of_item();
      return s;
    }
    // Only a call as the outermost part can stand alone as a statement: f(x); is accepted, but
    // f(x).y; is not.
    if (lhs->kind == ExprKind::call) {
      s->kind = StmtKind::call;
      s->value = std::move(lhs);
      end_of_item();
      return s;
    }
    if (at(Tok::eq)) {
      error_at(cur(), "expected ':=' for an assignment, found '='");
      throw Bail{};
    }
    fail("':=' or a call");
  }

  // ---- expressions ---------------------------------------------------------------------
  ExprPtr make(ExprKind k, SourcePos p) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->pos = p;
    return e;
  }

  // args holds the left operand first and the right one second; p is the position of the operator,
  // not of the left operand.
  ExprPtr binary(Op op, ExprPtr a, ExprPtr b, SourcePos p) {
    auto e = make(ExprKind::binary, p);
    e->op = op;
    e->args.push_back(std::move(a));
    e->args.push_back(std::move(b));
    return e;
  }

  // Lowest level of the precedence ladder. Each level reads its operands from the next tighter
  // one: OR, XOR, AND, equality, comparison, additive, multiplicative, unary, power, primary. So a
  // OR b AND c becomes a OR (b AND c). Depth counts each nested expression, for example one inside
  // parentheses.
  ExprPtr expression() {
    Depth depth(*this);
    ExprPtr e = xor_expr();
    Chain chain(*this);
    while (at_kw("OR")) {
      // Counted before the operator is taken, so that a limit error points at it, and before the
      // right operand is parsed, so that chains inside that operand add to this one.
      chain.add();
      SourcePos p = take().pos;
      // The tree so far becomes the left operand of the new node, which makes the operators
      // left-associative: a OR b OR c is (a OR b) OR c. The loops of the tighter levels work the
      // same way.
      e = binary(Op::or_, std::move(e), xor_expr(), p);
    }
    return e;
  }
  ExprPtr xor_expr() {
    ExprPtr e = and_expr();
    Chain chain(*this);
    while (at_kw("XOR")) {
      chain.add();
      SourcePos p = take().pos;
      e = binary(Op::xor_, std::move(e), and_expr(), p);
    }
    return e;
  }
  ExprPtr and_expr() {
    ExprPtr e = equality();
    Chain chain(*this);
    // The symbol & and the word AND give the same operator.
    while (at_kw("AND") || at(Tok::amp)) {
      chain.add();
      SourcePos p = take().pos;
      e = binary(Op::and_, std::move(e), equality(), p);
    }
    return e;
  }
  // Binds more loosely than the ordering operators, so a < b = c is read as (a < b) = c.
  ExprPtr equality() {
    ExprPtr e = comparison();
    Chain chain(*this);
    while (at(Tok::eq) || at(Tok::ne)) {
      // The operator is chosen before take(), because at() looks at the current token; the levels
      // below do the same.
      Op op = at(Tok::eq) ? Op::eq : Op::ne;
      chain.add();
      SourcePos p = take().pos;
      e = binary(op, std::move(e), comparison(), p);
    }
    return e;
  }
  ExprPtr comparison() {
    ExprPtr e = additive();
    Chain chain(*this);
    while (at(Tok::lt) || at(Tok::gt) || at(Tok::le) || at(Tok::ge)) {
      Op op = at(Tok::lt) ? Op::lt : at(Tok::gt) ? Op::gt : at(Tok::le) ? Op::le : Op::ge;
      chain.add();
      SourcePos p = take().pos;
      e = binary(op, std::move(e), additive(), p);
    }
    return e;
  }
  ExprPtr additive() {
    ExprPtr e = multiplicative();
    Chain chain(*this);
    while (at(Tok::plus) || at(Tok::minus)) {
      Op op = at(Tok::plus) ? Op::add : Op::sub;
      chain.add();
      SourcePos p = take().pos;
      e = binary(op, std::move(e), multiplicative(), p);
    }
    return e;
  }
  ExprPtr multiplicative() {
    ExprPtr e = unary();
    Chain chain(*this);
    // After a complete operand MOD is the operator, even in a MOD (b). The function form MOD(a, b)
    // is recognized only where an operand starts.
    while (at(Tok::star) || at(Tok::slash) || at_kw("MOD")) {
      Op op = at(Tok::star) ? Op::mul : at(Tok::slash) ? Op::div : Op::mod;
      chain.add();
      SourcePos p = take().pos;
      e = binary(op, std::move(e), unary(), p);
    }
    return e;
  }
  // Reads its operand from power(), so ** binds tighter than a sign in front: -2 ** 2 is -(2 **
  // 2), that is -4. Repeated signs recurse, which is why Depth is needed here.
  ExprPtr unary() {
    if (at(Tok::minus) || at(Tok::plus) || at_kw("NOT")) {
      Depth depth(*this);
      Op op = at(Tok::minus) ? Op::neg : at(Tok::plus) ? Op::plus : Op::not_;
      auto e = make(ExprKind::unary, take().pos);
      e->op = op;
      e->args.push_back(unary());
      return e;
    }
    return power();
  }
  // Powers group from the left: 2 ** 3 ** 2 is (2 ** 3) ** 2, which is 64.
  ExprPtr power() {
    ExprPtr e = primary();
    Chain chain(*this);
    while (at(Tok::power)) {
      chain.add();
      SourcePos p = take().pos;
      e = binary(Op::power, std::move(e), unary_operand(), p);
    }
    return e;
  }
  // The right operand of ** may carry a sign: 2 ** -1.
  ExprPtr unary_operand() {
    if (at(Tok::minus) || at(Tok::plus)) {
      Depth depth(*this);
      Op op = at(Tok::minus) ? Op::neg : Op::plus;
      auto e = make(ExprKind::unary, take().pos);
      e->op = op;
      e->args.push_back(unary_operand());
      return e;
    }
    // Returns a primary rather than a power, so the sign covers just that operand: 2 ** -1 ** 2 is
    // (2 ** -1) ** 2.
    return primary();
  }

  ExprPtr primary() {
    Depth depth(*this);
    const Token& t = cur();
    switch (t.kind) {
      case Tok::integer:
      case Tok::real:
      case Tok::boolean:
      case Tok::duration:
      case Tok::date:
      case Tok::tod:
      case Tok::dt:
      case Tok::string:
      case Tok::invalid: {  // invalid: reported by the lexer; the checker skips it
        auto e = make(ExprKind::literal, t.pos);
        e->lit_kind = t.kind;
        e->lit = t.lit;
        e->spelling = t.text;
        take();
        return e;
      }
      case Tok::lparen: {
        take();
        // Parentheses leave no node of their own; the grouping survives in the shape of the tree.
        ExprPtr e = expression();
        expect(Tok::rparen);
        return e;
      }
      case Tok::hash: {  // #Red: an enumeration value whose type the context gives
        auto e = make(ExprKind::enum_value, take().pos);
        const Token& n = ident("an enumeration value");
        e->name = n.upper;
        e->spelling = n.text;
        return e;
      }
      case Tok::identifier:
        // Keywords are refused except for AND, OR, XOR and MOD directly followed by '(', which
        // postfix_expr reads as function calls.
        if (keywords().count(t.upper) && !operator_function()) fail("an expression");
        // Three tokens, a name, '#' and a name, make a qualified value such as Color#Red; the part
        // before the '#' is stored as the qualifier.
        if (peek().kind == Tok::hash && peek(2).kind == Tok::identifier) {
          auto e = make(ExprKind::enum_value, t.pos);
          e->qualifier = t.upper;
          take();
          take();
          const Token& n = ident("an enumeration value");
          e->name = n.upper;
          // Three tokens have been taken by now, so the qualifier is three places behind the
          // cursor; its text restores the full spelling, Color#Red.
          e->spelling = t_[i_ - 3].text + "#" + n.text;
          return e;
        }
        return postfix_expr();
      default:
        break;
    }
    fail("an expression");
  }

  // A variable, member, index, bit or call: name { .member | .bit | [i, j] | (args) }.
  // AND, OR, XOR and MOD are also standard functions: AND(a, b, c).
  bool operator_function() {
    const std::string& u = cur().upper;
    return at(Tok::identifier) && (u == "AND" || u == "OR" || u == "XOR" || u == "MOD") &&
           peek().kind == Tok::lparen;
  }

  ExprPtr postfix_expr() {
    Depth depth(*this);
    const Token& n = operator_function() ? take() : ident("a variable or call");
    auto e = make(ExprKind::name, n.pos);
    e->name = n.upper;
    e->spelling = n.text;
    // Each suffix wraps what has been read so far as args[0] of a new node, so the last suffix
    // ends up outermost: a.b[i] is an index node over a member node over the name a.
    for (;;) {
      if (at(Tok::dot)) {
        SourcePos p = take().pos;
        // A plain integer after the dot selects a bit, as in w.3. Typed or based literals do not
        // count as bit numbers and fall through to the member name, where they are refused.
        if (at(Tok::integer) && cur().lit.type.empty() && !cur().lit.based) {
          auto b = make(ExprKind::bit, p);
          // Clamped before the cast to 32 bits, so a huge number cannot wrap to a small valid
          // index. Anything above 63 becomes 64, one past the last bit of a 64-bit value: w.70 is
          // stored as 64.
          b->bit_index = cur().lit.magnitude > 63 ? 64 : uint32_t(cur().lit.magnitude);
          b->spelling = cur().text;
          take();
          b->args.push_back(std::move(e));
          e = std::move(b);
          continue;
        }
        // The other notation for a bit, w.%X3, with the X in either case. The text after the first
        // two characters is the number, so %X12 gives 12; more than two digits are stored as 64.
        if (at(Tok::direct) &&
            (cur().text.size() > 2 && (cur().text[1] == 'X' || cur().text[1] == 'x'))) {
          auto b = make(ExprKind::bit, p);
          std::string digits = cur().text.substr(2);
          b->bit_index = digits.size() > 2 ? 64 : uint32_t(std::stoul(digits));
          b->spelling = cur().text;
          take();
          b->args.push_back(std::move(e));
          e = std::move(b);
          continue;
        }
        auto m = make(ExprKind::member, cur().pos);
        const Token& f = ident("a member name");
        m->name = f.upper;
        m->spelling = f.text;
        m->args.push_back(std::move(e));
        e = std::move(m);
        continue;
      }
      if (at(Tok::lbracket)) {
        auto x = make(ExprKind::index, take().pos);
        // args[0] is the array and the subscripts follow, so a[i, j] has three entries.
        x->args.push_back(std::move(e));
        do {
          x->args.push_back(expression());
        } while (accept(Tok::comma));
        expect(Tok::rbracket);
        e = std::move(x);
        continue;
      }
      if (at(Tok::lparen)) {
        auto c = make(ExprKind::call, e->pos);
        take();
        // The name is copied to the call only when the callee is a plain name, and this must
        // happen before e is moved below. For a callee such as a.b the call has no name and
        // args[0] tells what is called.
        if (e->kind == ExprKind::name) {
          c->name = e->name;
          c->spelling = e->spelling;
        }
        c->args.push_back(std::move(e));
        // call_args() reads at least one argument, so an empty list is handled here.
        if (!at(Tok::rparen)) c->call_args = call_args();
        expect(Tok::rparen);
        e = std::move(c);
        continue;
      }
      return e;
    }
  }

  std::vector<CallArg> call_args() {
    std::vector<CallArg> out;
    do {
      CallArg a;
      a.pos = cur().pos;
      // NOT belongs to the connection only in NOT q => x, which needs two tokens of lookahead. In
      // NOT a it is the start of an ordinary expression and is left for expression() to read.
      bool negated =
          at_kw("NOT") && peek().kind == Tok::identifier && peek(2).kind == Tok::out_assign;
      if (negated) take();
      if (at(Tok::identifier) && (peek().kind == Tok::assign || peek().kind == Tok::out_assign)) {
        const Token& n = ident("a parameter name");
        a.name = n.upper;
        a.spelling = n.text;
        a.negated = negated;
        if (accept(Tok::out_assign)) {
          a.output = true;
          // An output may be left unconnected, as in f(q => , r => y), and its value then stays
          // null. The target is read with postfix_expr, so that an operator after it is not
          // accepted.
          if (!at(Tok::comma) && !at(Tok::rparen)) a.value = postfix_expr();
        } else {
          take();
          a.value = expression();
        }
      } else {
        // A positional argument, recognized by its empty name.
        a.value = expression();
      }
      out.push_back(std::move(a));
    } while (accept(Tok::comma));
    return out;
  }

  std::vector<Token> t_;
  // Index of the current token; it stays below t_.size() because take() does not step past the
  // last one.
  size_t i_ = 0;
  uint32_t file_;
  Diagnostics& diags_;
  // Number of Depth guards now open, compared with max_nesting.
  int depth_ = 0;
  int chain_ = 0;  // operators in a row open on the current path
  // Position of the latest error from error_at or expect_end; both stay silent when asked to
  // report there again.
  SourcePos last_error_;
};

}  // namespace

// Expects the name in upper case, as in Token::upper; a lower-case "if" is not found.
bool is_keyword(std::string_view upper) { return keywords().count(upper) != 0; }

// The tokens are taken by value and moved into the parser, which lives only for this call; the
// returned tree owns its nodes.
CompilationUnit parse(std::vector<Token> tokens, uint32_t file, Diagnostics& diags) {
  return Parser(std::move(tokens), file, diags).run();
}

// Lexical and syntax errors go to the same diags. Lexing finishes before parsing starts, so the
// lexical errors of the file are reported first.
CompilationUnit parse_file(const SourceManager& sources, uint32_t file, Diagnostics& diags) {
  return parse(lex(sources, file, diags), file, diags);
}

}  // namespace plcc::st
