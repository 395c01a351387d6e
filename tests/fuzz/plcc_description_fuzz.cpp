// The project compiler's reader and checks on arbitrary descriptions: no crash, no hang, and
// every description refused is refused with at least one error that has a position (the
// user must be able to find what to fix). A description accepted goes through every writer.
// Files beside it (bodies, lock) are looked for in a directory that does not exist.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codegen/codegen.h"
#include "project/description.h"
#include "sema/checks.h"
#include "source/diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plcc;
  SourceManager sources;
  Diagnostics diags(sources);
  uint32_t file = sources.add("/nonexistent-plcc-fuzz/project.toml",
                              std::string(reinterpret_cast<const char*>(data), size));
  project::Description desc;
  project::Project model;
  bool ok = project::read_description(sources, file, desc, diags) &&
            sema::analyse(sources, desc, {}, model, diags);
  if (ok != !diags.has_errors()) {
    std::fprintf(stderr, "FAIL the result and the errors disagree\n");
    std::abort();
  }
  if (!ok) {
    bool positioned = false;
    for (const Diagnostic& d : diags.all()) positioned |= d.pos.known();
    if (!positioned) {
      std::fprintf(stderr, "FAIL a refused description without a positioned error\n");
      std::abort();
    }
    return 0;
  }
  for (const auto& [name, text] : codegen::render_all(model)) {
    if (text.empty()) std::abort();
  }
  if (codegen::render_retain_lock(model).empty()) std::abort();
  return 0;
}
