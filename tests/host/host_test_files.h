// Files for host tests: a private temporary directory and altered copies of the example
// image (a foreign abi_version, no plc_app symbol), made by patching bytes of the file.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace plc::host::test {

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/plc_host_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() { remove_tree(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The names of the entries in the directory, without "." and "..".
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      closedir(d);
    }
    return out;
  }

 private:
  static void remove_tree(const std::string& p) {
    if (p.empty()) return;
    if (DIR* d = opendir(p.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string child = p + "/" + n;
        struct stat st {};
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          remove_tree(child);
        } else {
          unlink(child.c_str());
        }
      }
      closedir(d);
    }
    rmdir(p.c_str());
  }
  std::string path_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Copies `from` to `to` with every occurrence of `needle` replaced by `with` (same length);
// returns the number of replacements.
inline int patch_copy(const std::string& from, const std::string& to,
                      const std::vector<uint8_t>& needle, const std::vector<uint8_t>& with) {
  std::vector<uint8_t> bytes = read_file(from);
  int n = 0;
  for (auto it = bytes.begin();
       (it = std::search(it, bytes.end(), needle.begin(), needle.end())) != bytes.end();
       it += static_cast<long>(needle.size())) {
    std::copy(with.begin(), with.end(), it);
    ++n;
  }
  write_file(to, bytes);
  chmod(to.c_str(), 0755);
  return n;
}

// The example image with abi_version 0xAA550701 instead of 0xAA550702.
inline std::string make_wrong_abi_image(const TempDir& dir, const std::string& image) {
  const std::string out = dir.file("wrong_abi.so");
  patch_copy(image, out, {0x02, 0x07, 0x55, 0xAA}, {0x01, 0x07, 0x55, 0xAA});
  return out;
}

// The example image whose header symbol is renamed, so it exports no plc_app. The image
// relocates against its own header, so the new name must resolve elsewhere: "realloc"
// (same length) is found in the C library, and the copy still loads.
inline std::string make_headerless_image(const TempDir& dir, const std::string& image) {
  const std::string out = dir.file("no_header.so");
  patch_copy(image, out, {'p', 'l', 'c', '_', 'a', 'p', 'p', 0},
             {'r', 'e', 'a', 'l', 'l', 'o', 'c', 0});
  return out;
}

}  // namespace plc::host::test
