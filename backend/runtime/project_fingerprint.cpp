// backend/runtime/project_fingerprint.cpp
#include "backend/runtime/project_fingerprint.h"

#include <array>
#include <string_view>

#include "backend/utils/fs_util.h"
#include "backend/utils/hash.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using std::string_view_literals::operator""sv;

// The order here is the order in which files enter the digest, so moving an entry changes the
// fingerprint of projects that hold the files it moved past. Adding a name changes the fingerprint
// just for projects that have that file.
constexpr std::array kFingerprintFiles = {
    "package.json"sv, "package-lock.json"sv, "yarn.lock"sv, "pnpm-lock.yaml"sv, "requirements.txt"sv,
    "pyproject.toml"sv, "poetry.lock"sv, "Pipfile"sv, "Pipfile.lock"sv, "Cargo.toml"sv, "Cargo.lock"sv,
    "go.mod"sv, "go.sum"sv, "pom.xml"sv, "build.gradle"sv, "build.gradle.kts"sv, "docker-compose.yml"sv,
    "docker-compose.yaml"sv, ".env.example"sv, ".env.template"sv, "main.py"sv, "app.py"sv, "server.py"sv,
    "index.js"sv, "server.js"sv, "app.js"sv, "main.go"sv, "main.rs"sv, "index.ts"sv, "server.ts"sv};

// A subset of the fingerprinted names: a change to go.sum or Cargo.lock, for example, alters the
// fingerprint although the file is never listed.
constexpr std::array kListedKeyFiles = {
    "package.json"sv, "package-lock.json"sv, "yarn.lock"sv, "pnpm-lock.yaml"sv, "requirements.txt"sv,
    "pyproject.toml"sv, "poetry.lock"sv, "Pipfile"sv, "Cargo.toml"sv, "go.mod"sv, "pom.xml"sv,
    "build.gradle"sv, "docker-compose.yml"sv, ".env.example"sv, "main.py"sv, "app.py"sv, "server.py"sv,
    "index.js"sv, "server.js"sv, "app.js"sv, "main.go"sv, "main.rs"sv};

constexpr std::array kKeyFileSubfolders = {"frontend"sv, "backend"sv, "server"sv, "client"sv,
                                           "api"sv, "web"sv, "app"sv};

// The error_code overload turns a failed lookup into false instead of an exception. Symbolic links
// are followed, so a link to a regular file counts.
bool is_key_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Calls `visit(relative name, path)` for every key file of `names` present, root first, then
// the subfolders that exist, in order.
template <size_t N, typename Visit>
void for_each_key_file(const fs::path& project, const std::array<std::string_view, N>& names, Visit visit) {
  for (std::string_view name : names)
    if (fs::path path = project / std::string(name); is_key_file(path)) visit(std::string(name), path);
  for (std::string_view sub : kKeyFileSubfolders) {
    std::error_code ec;
    fs::path dir = project / std::string(sub);
    if (!fs::is_directory(dir, ec)) continue;
    // The reported name is joined with a plain slash, as in "frontend/package.json", so it does
    // not depend on the platform's path separator.
    for (std::string_view name : names)
      if (fs::path path = dir / std::string(name); is_key_file(path))
        visit(std::string(sub) + "/" + std::string(name), path);
  }
}

}  // namespace

std::string calculate_project_fingerprint(const fs::path& project) {
  Sha256 digest;
  for_each_key_file(project, kFingerprintFiles, [&](const std::string& name, const fs::path& path) {
    // The file can vanish or be unreadable after the presence check; returning before the name is
    // hashed keeps it from leaving any trace in the digest.
    auto bytes = read_text_file(path);
    if (!bytes) return;
    // The name goes in too, so the same bytes moved from package.json to backend/package.json give
    // another fingerprint.
    digest.update(name);
    digest.update(*bytes);
  });
  return digest.finish_hex();
}

// Presence alone decides here: a file that exists but cannot be read is listed, while the
// fingerprint skips it.
std::vector<std::string> get_key_files_list(const fs::path& project) {
  std::vector<std::string> names;
  for_each_key_file(project, kListedKeyFiles, [&](const std::string& name, const fs::path&) { names.push_back(name); });
  return names;
}

}  // namespace quorvanel
