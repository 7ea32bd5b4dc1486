// A fresh scratch folder per test, and whole-file byte helpers.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

// Creates an empty folder under the system's temp folder and makes it the
// current working directory; on destruction goes back and removes it.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/regconv-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    char* cwd = getcwd(nullptr, 0);
    old_ = cwd;
    free(cwd);
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
  }
  ~ScratchDir() {
    if (chdir(old_.c_str()) != 0) return;
    std::string cmd = "chmod -R u+w '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) return;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
};

inline void write_file(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + name);
}

inline std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the symbolic link of that name points to, or "<no link>".
inline std::string link_target(const std::string& name) {
  char target[256] = {};
  return readlink(name.c_str(), target, sizeof target - 1) > 0 ? target : "<no link>";
}

// The names in the current folder, "." and ".." left out.
inline std::set<std::string> folder_entries(const std::string& folder = ".") {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return names;
}
