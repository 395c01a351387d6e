// A Structured Text source through everything `plcc build` runs on it: the description's
// checks around the ST checker, the emitter, st_pous.h and every writer. No crash, no hang;
// a refused source has an error, and every message of the ST file points into its text; an
// accepted one gives every generated file. The source is written to a scratch directory of
// this process, which a description naming `src/*.st` reads.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "big_stack.h"
#include "codegen/codegen.h"
#include "driver/st_project.h"
#include "project/description.h"
#include "sema/checks.h"
#include "source/diagnostics.h"

namespace fs = std::filesystem;

namespace {

void fail(const std::string& what) {
  std::fprintf(stderr, "FAIL %s\n", what.c_str());
  std::abort();
}

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("plcc_st_build_fuzz_" + std::to_string(getpid()));
    fs::create_directories(d / "src");
    std::ofstream(d / "project.toml") << "[project]\nname = \"fuzz\"\nsources = [\"src/*.st\"]\n"
                                         "[resource]\nname = \"R\"\n"
                                         "[[global]]\nname = \"Level\"\ntype = \"REAL\"\n";
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("plcc_st_build_fuzz_" + std::to_string(getpid())),
                     ec);
    });
    return d;
  }();
  return dir;
}

}  // namespace

static int one_input(const uint8_t* data, size_t size) {
  using namespace plcc;
  const fs::path& dir = scratch();
  std::ofstream((dir / "src" / "fuzz.st").string(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));

  SourceManager sources;
  Diagnostics diags(sources);
  project::Description desc;
  project::Project model;
  driver::StProject st;
  sema::Options options;
  options.lock_path = (dir / "no-such.lock").string();
  std::string error;
  auto file = sources.load((dir / "project.toml").string(), &error);
  if (!file) fail("the scratch description cannot be read: " + error);
  bool ok = project::read_description(sources, *file, desc, diags) &&
            driver::st_prepare(sources, desc, diags, st);
  if (ok) {
    options.complete_programs = driver::st_complete_programs;
    options.context = &st;
    ok = sema::analyse(sources, desc, options, model, diags) && !diags.has_errors() &&
         driver::st_finish(sources, st, model, diags);
  }
  if (ok == diags.has_errors()) fail("the result and the errors disagree");
  bool positioned = false;
  for (const Diagnostic& d : diags.all()) {
    positioned |= d.severity == Severity::error && d.pos.known();
    if (d.pos.known() && sources.path(d.pos.file).ends_with("fuzz.st") &&
        sources.offset(d.pos) > size)
      fail("a message beyond the end of the source: " + d.message);
  }
  if (!ok) {
    if (!positioned) fail("a refused source without a positioned error");
    return 0;
  }
  for (const auto& [name, text] : codegen::render_all(model))
    if (text.empty()) fail("an empty " + name);
  if (st.pous_header.empty()) fail("an empty st_pous.h");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  on_big_stack([&] { one_input(data, size); });
  return 0;
}
