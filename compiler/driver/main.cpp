// plcc, the project compiler: reads a project description, checks it and writes the
// generated units the runtime takes. Exit status: 0 success, 1 errors in the description
// (or an unwritable output), 2 a bad command line.
#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "codegen/codegen.h"
#include "driver/new_project.h"
#include "driver/st_project.h"
#include "project/description.h"
#include "sema/checks.h"
#include "source/diagnostics.h"

namespace fs = std::filesystem;
using namespace plcc;

namespace {

// State of one build or check run. sources must stay declared before diags, whose initialiser
// takes sources. analyse hands the address of st to sema as its hook context, so a Run has to stay
// in place while the analysis runs.
struct Run {
  SourceManager sources;
  Diagnostics diags{sources};
  project::Description desc;
  project::Project model;
  driver::StProject st;
};

void print(const Run& run, DiagnosticsFormat format) { run.diags.print(std::cerr, format); }

// Reads and checks a description; false when anything was reported as an error.
bool analyse(Run& run, const std::string& given, const sema::Options& options) {
  // A project's directory stands for its project.toml.
  std::error_code ec;
  // With an error code the test does not throw: a path that cannot be examined counts as no
  // directory, goes on unchanged and is reported by the load below. A directory demo becomes
  // demo/project.toml, while demo/other.toml stays as given.
  const std::string path =
      fs::is_directory(given, ec) ? (fs::path(given) / "project.toml").string() : given;
  std::string error;
  auto file = run.sources.load(path, &error);
  if (!file) {
    // The empty position stands for no place in a source, since no text was loaded to point into.
    run.diags.error({}, path + ": " + error);
    return false;
  }
  // The order matters: st_prepare adds the globals, tasks and programs of the Structured Text to
  // desc, and sema::analyse then works on the completed description.
  if (!project::read_description(run.sources, *file, run.desc, run.diags)) return false;
  if (!driver::st_prepare(run.sources, run.desc, run.diags, run.st)) return false;
  // The caller's options are const, so the hook goes into a copy. The context is passed as an
  // untyped pointer that st_complete_programs casts back to StProject, so the two assignments
  // belong together.
  sema::Options with_st = options;
  if (run.st.active) {
    with_st.complete_programs = driver::st_complete_programs;
    with_st.context = &run.st;
  }
  bool ok = sema::analyse(run.sources, run.desc, with_st, run.model, run.diags);
  // An error that was only reported counts like a false result. The short circuit below then keeps
  // st_finish from generating code out of a model with errors.
  ok = ok && !run.diags.has_errors();
  return ok && driver::st_finish(run.sources, run.st, run.model, run.diags);
}

// The link names the running executable even when the shell found it through PATH and argv[0] is a
// bare "plcc". new_project derives the installation from this path; argv[0] serves only when the
// link cannot be read.
std::string self_path(const char* argv0) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : p.string();
}

}  // namespace

// Returns the exit status instead of ending the process, so main can run it on a thread and
// collect the result. The new subcommand returns early; build and check share the analysis and
// part ways after it.
int run_plcc(int argc, char** argv) {
  CLI::App app{
      "plcc, the PLC project compiler: checks a project description (project.toml) and "
      "writes the units the runtime links into an image."};
  // Exactly one subcommand is required. The choice further down, build or else check, relies on
  // this once new has returned.
  app.require_subcommand(1);
  app.footer(
      "Examples:\n"
      "  plcc build project.toml -o build/gen    generate, update retain.lock beside it\n"
      "  plcc check project.toml                 report every error, write nothing\n"
      "  plcc new my_machine                     a starting project\n"
      "  plcc new --st my_machine                the same in Structured Text\n"
      "Exit status: 0 success, 1 errors in the description or an unwritable output,\n"
      "2 a bad command line. Schema: docs/project.md of the PLC runtime.");
  std::string format_name = "text";
  app.add_option("--diagnostics-format", format_name, "how errors are printed: text or json")
      ->check(CLI::IsMember({"text", "json"}));

  // Options are bound to these variables by reference, so they must live until the parse is done.
  // build and check can share lock and image because only one of them is parsed; empty means not
  // given.
  std::string desc_path, out_dir, lock, image, depfile, depfile_target;
  CLI::App* build = app.add_subcommand(
      "build",
      "check DESCRIPTION and write configuration.cpp, configuration.h, pous.inc, "
      "plc_vars.inc, mem_def.h and <image>.vars.json into DIR, and update the "
      "retain lock; nothing is written when the description has an error");
  build->add_option("description", desc_path, "the project.toml, or the project's directory")
      ->required();
  build->add_option("-o,--out", out_dir, "output directory")->required();
  build->add_option("--lock", lock,
                    "retain lock file (default: retain.lock beside the description)");
  build->add_option("--image", image, "image name (default: the description's project.name)");
  build->add_option("--depfile", depfile, "also write a Make dependency file");
  build->add_option("--depfile-target", depfile_target,
                    "the target the dependency file names (default: DIR/configuration.cpp)");
  int units = 0;
  build
      ->add_option("--units", units,
                   "also write st_unit_0.cpp ... st_unit_<N-1>.cpp: the Structured Text "
                   "blocks, functions and programs spread over N units by a hash of their "
                   "names, so that an edit recompiles only its unit (default 0: all in "
                   "st_pous.h and pous.inc)")
      ->check(CLI::Range(0, 1024));

  std::string check_path;
  CLI::App* check =
      app.add_subcommand("check", "check DESCRIPTION and report every error; writes nothing");
  check->add_option("description", check_path, "the project.toml, or the project's directory")
      ->required();
  check->add_option("--lock", lock,
                    "retain lock file (default: retain.lock beside the description)");
  check->add_option("--image", image, "image name (default: the description's project.name)");

  std::string new_dir, new_name;
  CLI::App* create = app.add_subcommand(
      "new",
      "write a starting project into DIR: project.toml, blink.cpp, CMakeLists.txt, "
      "CMakePresets.json (pointing at this installation), .gitignore");
  create->add_option("directory", new_dir, "the project's directory")->required();
  create->add_option("--name", new_name, "image name (default: the directory's name)");
  bool new_st = false;
  create->add_flag("--st", new_st,
                   "the program in Structured Text (src/main.st) instead of a C++ body");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as an exception. exit prints the text and gives 0 for help;
    // its other codes are folded into 2, the status for a bad command line.
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  DiagnosticsFormat format =
      format_name == "json" ? DiagnosticsFormat::json : DiagnosticsFormat::text;

  if (*create) {
    auto r = driver::new_project(new_dir, new_name, self_path(argv[0]), new_st);
    if (!r.ok) {
      std::cerr << "plcc: " << r.error << "\n";
      return 1;
    }
    std::cout << "new project " << r.name << " in " << new_dir << "\n";
    return 0;
  }

  Run run;
  // Must be set before analyse: st_finish uses it to spread blocks, functions and programs over
  // the units.
  run.st.unit_count = units;
  // Positional initialisation: image first, then lock. Both are strings, so a swap would compile
  // unnoticed.
  sema::Options options{image, lock};
  bool ok = analyse(run, *build ? desc_path : check_path, options);
  if (!ok) {
    print(run, format);
    return 1;
  }
  // The ST checker's warnings (a variable never used, a pragma skipped) of a run that
  // succeeds.
  if (run.st.active && run.diags.warning_count() != 0) print(run, format);
  // check ends here, ahead of the first step that touches the disk.
  if (*check) return 0;

  std::error_code ec;
  fs::create_directories(out_dir, ec);
  std::string error;
  // A directory that cannot be created is carried along as a failed write: the loop below stops
  // before its first file, and the common exit prints the message.
  bool written = !ec;
  if (ec) error = out_dir + ": " + ec.message();
  auto files = codegen::render_all(run.model);
  if (run.st.active) {
    files.emplace_back("st_rt.h", driver::st_runtime_header);
    files.emplace_back("st_pous.h", run.st.pous_header);
  }
  auto unit_texts = codegen::render_units(run.model, units, run.st.unit_definitions);
  for (size_t k = 0; k < unit_texts.size(); ++k)
    files.emplace_back("st_unit_" + std::to_string(k) + ".cpp", std::move(unit_texts[k]));
  // Stops at the first file that fails, so error still holds that file's message when it is
  // printed.
  for (const auto& [name, text] : files) {
    if (!written) break;
    written = codegen::write_if_changed((fs::path(out_dir) / name).string(), text, &error);
  }
  // The retain lock comes after the generated files, so a failed write among them leaves the old
  // lock untouched.
  if (written) {
    written = codegen::write_if_changed(run.model.lock_path, codegen::render_retain_lock(run.model),
                                        &error);
  }
  if (written && !depfile.empty()) {
    std::string target = depfile_target;
    if (target.empty()) {
      // Absolute and normalised: with -o build/gen run in /work, the target is
      // /work/build/gen/configuration.cpp.
      target = (fs::absolute(out_dir, ec).lexically_normal() / "configuration.cpp").string();
    }
    written =
        codegen::write_if_changed(depfile, codegen::render_depfile(run.model, target), &error);
  }
  if (!written) {
    std::cerr << "plcc: " << error << "\n";
    return 1;
  }
  return 0;
}

namespace {
// A thread's start routine takes a single pointer, so this carries the arguments in and the status
// back out. It lives in main's frame, which is valid because main joins the thread before
// returning.
struct Args {
  int argc;
  char** argv;
  int status;
};
}  // namespace

// The passes recurse along the tree (an expression as deep as the parser's limits allow): on a
// thread with a stack of its own, 256 MiB (reserved, touched only as deep as it goes), so a
// sanitizer build's larger frames fit as well as a release build's.
int main(int argc, char** argv) {
  Args args{argc, argv, 1};
  pthread_attr_t attr;
  pthread_t thread;
  // Each step runs only if the one before it succeeded, and any failure falls through to the plain
  // call at the end. 256 << 20 is 268,435,456 bytes.
  if (pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, size_t{256} << 20) == 0 &&
      pthread_create(
          &thread, &attr,
          [](void* p) -> void* {
            auto* a = static_cast<Args*>(p);
            a->status = run_plcc(a->argc, a->argv);
            return nullptr;
          },
          &args) == 0) {
    pthread_attr_destroy(&attr);
    // The join must come before status is read: it waits for the thread and makes its write
    // visible here.
    pthread_join(thread, nullptr);
    return args.status;
  }
  return run_plcc(argc, argv);  // no thread to be had: the process's own stack
}
