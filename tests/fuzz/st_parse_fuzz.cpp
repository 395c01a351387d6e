// The Structured Text lexer and parser on arbitrary bytes: no crash, no hang, the parser's
// nesting limit holds, and every diagnostic carries a position inside the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "source/diagnostics.h"
#include "st/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plcc::SourceManager sm;
  uint32_t f = sm.add("fuzz.st", std::string(reinterpret_cast<const char*>(data), size));
  plcc::Diagnostics d(sm);
  plcc::st::CompilationUnit u = plcc::st::parse_file(sm, f, d);
  (void)u;
  for (const plcc::Diagnostic& x : d.all()) {
    if (!x.pos.known() || x.pos.file != f || sm.offset(x.pos) > size) {
      std::fprintf(stderr, "diagnostic without a position in the text: %s\n", x.message.c_str());
      std::abort();
    }
  }
  return 0;
}
