/*
 * Writes a small working project into a directory: a description, a blinking program in C++ or
 * Structured Text, the CMake files and a .gitignore. new_project settles the image name, fills it
 * into the templates and has new_presets build the presets from the installation that the running
 * plcc belongs to. A project.toml already in the directory stops it before anything is written.
 * The files are written in list order, and a failure part way leaves the earlier ones in place.
 */
#include "driver/new_project.h"

#include <filesystem>
#include <regex>

#include "codegen/codegen.h"
#include "sema/checks.h"

#ifndef PLCC_PACKAGE
// The kind of package this plcc belongs to, used when the build defines none. new_presets compares
// it with the preset names "host" and "cortex-m7", so a definition has to match one of them in
// spelling.
#define PLCC_PACKAGE "host"
#endif

namespace plcc::driver {

namespace fs = std::filesystem;

namespace {

// Has to agree with kBody: the body uses Start, Lamp and Count, which externals lists, and the
// timer Pulse, whose PT is set here in params. The text must not contain a closing parenthesis
// followed by a quote, which would end the raw string.
const char* kDescription = R"(# Description of {name}; plcc turns it into the generated units.
# Schema: docs/project.md of the PLC runtime.

[project]
name = "{name}"
libraries = ["misc"]

[[task]]
name = "Main"
priority = 1
interval = "T#10ms"

# A located input and output, a retained counter and a published tag.
[[global]]
name = "Start"
type = "BOOL"
at = "%IX0.0"

[[global]]
name = "Lamp"
type = "BOOL"
at = "%QX0.0"

[[global]]
name = "Count"
type = "DINT"
retain = true
tag = "count"

[[program]]
name = "Blink"
task = "Main"
body = "blink.cpp"
externals = ["Start", "Lamp", "Count"]

[[program.var]]
name = "Pulse"
type = "TON"
params = { PT = "T#500ms" }
)";

// Written as it stands, without fill. The timer restarts itself: when Q turns true, the next pass
// sets IN false and clears Q, and the pass after that starts the timing again, so the branch runs
// once per period.
const char* kBody =
    R"(// Body of program Blink: while Start is off the lamp blinks every 500 ms and Count counts
// the blinks. Accessors: get(), set(v), forced(); blocks are records with their _body__.
Pulse.IN = !Pulse.Q;
TON_body__(&Pulse);
if (Pulse.Q && !Start.get()) {
  Lamp.set(!Lamp.get());
  Count.set(Count.get() + 1);
}
)";

const char* kStDescription =
    R"(# Description of {name}: the areas, the libraries and where the Structured Text
# sources are; the program and its task are in src/main.st. plcc turns it into the
# generated units. Schema: docs/project.md and docs/st.md of the PLC runtime.

[project]
name = "{name}"
libraries = ["misc"]
sources = ["src/*.st"]
)";

// Declares its own globals, task and program instance, which is why kStDescription has no tables
// for them. Like kBody it is not passed through fill.
const char* kStMain =
    R"((* While Start is off the lamp blinks every 500 ms and Count counts the blinks. *)
VAR_GLOBAL
  Start AT %IX0.0 : BOOL;
  Lamp AT %QX0.0 : BOOL;
END_VAR
VAR_GLOBAL RETAIN
  Count : DINT;
END_VAR

PROGRAM Blink
  VAR
    Pulse : TON;
  END_VAR
  Pulse(IN := NOT Pulse.Q, PT := T#500ms);
  IF Pulse.Q AND NOT Start THEN
    Lamp := NOT Lamp;
    Count := Count + 1;
  END_IF;
END_PROGRAM

CONFIGURATION Machine
  RESOURCE Cpu ON PLC
    TASK Main (INTERVAL := T#10ms, PRIORITY := 1);
    PROGRAM Blink WITH Main : Blink;
  END_RESOURCE
END_CONFIGURATION
)";

// The minimum version 3.25 is repeated as major 3, minor 25 in the presets that new_presets
// writes; change both together.
const char* kCMake = R"(cmake_minimum_required(VERSION 3.25)
project({name} LANGUAGES C CXX)

find_package(PlcRuntime REQUIRED)
enable_testing()

# {name}.so (native) or {name}.elf/.bin/.hex/.map (cortex-m7), {name}.vars.json and its tests.
plc_add_project({name} project.toml)
)";

// The braces are escaped because a regular expression would read them as a repeat count. Each
// occurrence is replaced, so with the name demo the text {name}.so becomes demo.so.
std::string fill(std::string text, const std::string& name) {
  return std::regex_replace(text, std::regex(R"(\{name\})"), name);
}

// Puts a backslash before a quote or a backslash, so a path a\b comes out as "a\\b", and wraps the
// result in quotes.
std::string json(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

// The installation a plcc at `self` belongs to: <prefix>/bin/plcc with the package's
// configuration under <prefix>/lib/cmake/PlcRuntime.
std::string installation_of(const std::string& self) {
  std::error_code ec;
  // Links are resolved first, so a link to plcc from elsewhere still leads to the real bin
  // directory. For example, /opt/plc/host/bin/plcc gives the prefix /opt/plc/host.
  fs::path exe = fs::weakly_canonical(fs::path(self), ec);
  if (ec || exe.parent_path().filename() != "bin") return "";
  fs::path prefix = exe.parent_path().parent_path();
  // A directory named bin proves nothing by itself; the package's configuration must be there too.
  // The empty result makes new_presets fall back on an environment variable.
  if (!fs::exists(prefix / "lib/cmake/PlcRuntime/PlcRuntimeConfig.cmake", ec)) return "";
  return prefix.string();
}

}  // namespace

// Builds the JSON as text. The build and test presets refer to a configure preset by name, so the
// names in the three lists must agree.
std::string new_presets(const std::string& prefix, const std::string& kind) {
  // Each preset builds against a runtime installed from the build of the same name: this
  // installation for its own kind; for the other, its sibling when installed as
  // <root>/host and <root>/cortex-m7, else the prefix the environment names.
  auto prefix_of = [&](const std::string& preset) -> std::string {
    // With prefix /opt/plc/host and kind host, cortex-m7 resolves to /opt/plc/cortex-m7. With
    // prefix /usr the last component is not the kind, so cortex-m7 comes from
    // PLC_RUNTIME_CORTEX_M7.
    if (prefix.empty()) return "$env{PLC_RUNTIME_PREFIX}/" + preset;
    if (preset == kind) return prefix;
    fs::path p(prefix);
    if (p.filename() == kind) return (p.parent_path() / preset).string();
    return preset == "host" ? "$env{PLC_RUNTIME_HOST}" : "$env{PLC_RUNTIME_CORTEX_M7}";
  };
  auto preset = [&](const std::string& name, const std::string& build_type, bool toolchain) {
    std::string o =
        "    {\n      \"name\": " + json(name) +
        ",\n      \"generator\": \"Unix Makefiles\",\n      \"binaryDir\": " +
        json("${sourceDir}/build/" + name) +
        ",\n      \"cacheVariables\": {\n        \"CMAKE_PREFIX_PATH\": " + json(prefix_of(name)) +
        ",\n        \"CMAKE_BUILD_TYPE\": " + json(build_type) + "\n      }";
    if (toolchain) {
      o += ",\n      \"toolchainFile\": " +
           json(prefix_of(name) + "/share/plc_runtime/cmake/cortex-m7.cmake");
    }
    return o + "\n    }";
  };
  std::string o =
      "{\n  \"version\": 6,\n  \"cmakeMinimumRequired\": {\n    \"major\": 3,\n"
      "    \"minor\": 25,\n    \"patch\": 0\n  },\n  \"configurePresets\": [\n";
  o += preset("host", "RelWithDebInfo", false) + ",\n" + preset("cortex-m7", "MinSizeRel", true) +
       "\n  ],\n";
  o += "  \"buildPresets\": [\n";
  for (const char* n : {"host", "cortex-m7"}) {
    // Only the first of the two entries is followed by a comma, as JSON allows none after the
    // last. The same test closes the test presets below; a further preset would need both changed.
    o += std::string("    {\n      \"name\": \"") + n + "\",\n      \"configurePreset\": \"" + n +
         "\"\n    }" + (std::string(n) == "host" ? "," : "") + "\n";
  }
  o += "  ],\n  \"testPresets\": [\n";
  for (const char* n : {"host", "cortex-m7"}) {
    o += std::string("    {\n      \"name\": \"") + n + "\",\n      \"configurePreset\": \"" + n +
         "\",\n      \"output\": {\n        \"outputOnFailure\": true\n      }\n    }" +
         (std::string(n) == "host" ? "," : "") + "\n";
  }
  return o + "  ]\n}\n";
}

// ok stays false until the last file is written, so each early return counts as a failure with its
// reason in error.
NewProjectResult new_project(const std::string& directory, const std::string& name_arg,
                             const std::string& self, bool st) {
  NewProjectResult r;
  std::error_code ec;
  std::string name = name_arg;
  if (name.empty()) {
    // For "." in /work/my-machine the normalised path ends in a slash and has an empty last
    // component, so the parent's name is taken: my-machine, which then becomes my_machine.
    fs::path abs = fs::absolute(fs::path(directory), ec).lexically_normal();
    std::string base = abs.filename().string();
    if (base.empty()) base = abs.parent_path().filename().string();
    name = std::regex_replace(base, std::regex("[^A-Za-z0-9_]"), "_");
  }
  // The prefix is for a name that sema turns down; if 3axis is one, it becomes plc_3axis.
  if (!sema::is_identifier(name)) name = "plc_" + name;
  if (fs::exists(fs::path(directory) / "project.toml", ec)) {
    r.error = directory + ": already holds a project.toml; nothing written";
    return r;
  }
  fs::create_directories(directory, ec);
  if (ec) {
    r.error = directory + ": " + ec.message();
    return r;
  }
  // Without st the empty component names the project directory itself, which exists by now, so
  // nothing more is created.
  fs::create_directories(fs::path(directory) / (st ? "src" : ""), ec);
  const std::pair<const char*, std::string> files[] = {
      {"project.toml", fill(st ? kStDescription : kDescription, name)},
      {st ? "src/main.st" : "blink.cpp", st ? kStMain : kBody},
      {"CMakeLists.txt", fill(kCMake, name)},
      {"CMakePresets.json", new_presets(installation_of(self), PLCC_PACKAGE)},
      {".gitignore", "build/\n"},
  };
  for (const auto& [file, text] : files) {
    if (!codegen::write_if_changed((fs::path(directory) / file).string(), text, &r.error)) {
      return r;
    }
  }
  r.ok = true;
  r.name = name;
  return r;
}

}  // namespace plcc::driver
