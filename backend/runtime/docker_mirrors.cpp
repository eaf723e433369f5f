// backend/runtime/docker_mirrors.cpp
#include "backend/runtime/docker_mirrors.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <spdlog/spdlog.h>
#include <vector>

#include "backend/runtime/mirror_services.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using std::string_view_literals::operator""sv;

const NamedLogger docker_mirrors_log{"docker_mirrors"};

constexpr std::array kMirroredBaseImages = {"node"sv, "python"sv, "nginx"sv, "postgres"sv, "redis"sv, "mysql"sv,
                                            "mongo"sv, "golang"sv, "alpine"sv, "rust"sv, "openjdk"sv,
                                            "eclipse-temurin"sv, "maven"sv, "gradle"sv, "ruby"sv, "php"sv,
                                            "elixir"sv, "swift"sv};
// Separate from the base image list: a compose file gets only these images rewritten.
constexpr std::array kMirroredServiceImages = {"postgres"sv, "redis"sv, "nginx"sv, "mysql"sv, "mongo"sv,
                                               "node"sv, "python"sv, "golang"sv, "alpine"sv};

bool dockerfile_blank(char c) { return c == ' ' || c == '\t'; }

// Lines split at every line break ("\n", "\r\n", "\r", "\v", "\f", "\x1c"-"\x1e", U+0085,
// U+2028, U+2029); a break at the very end opens no further line.
std::vector<std::string> dockerfile_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0, i = 0;
  // Ends the current line at `end` and moves both cursors to `next`, so the break itself lands in
  // no line. For "a\r\nb" the call is take(1, 3), giving "a" and then "b"; two breaks in a row
  // give an empty line, which keeps blank lines in the rewritten file.
  auto take = [&](size_t end, size_t next) {
    lines.emplace_back(text.substr(start, end - start));
    start = i = next;
  };
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      take(i, i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1);
    } else if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      take(i, i + 1);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // U+0085 takes two bytes in UTF-8 and the two separators below take three, hence the
      // different steps. A 0xC2 or 0xE2 that starts any other character is ordinary text.
      take(i, i + 2);
    } else if (c == 0xE2 && text.substr(i, 3) == "\u2028"sv) {
      take(i, i + 3);
    } else if (c == 0xE2 && text.substr(i, 3) == "\u2029"sv) {
      take(i, i + 3);
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// Where the image reference of a "FROM" + blanks line starts, or npos.
size_t from_image_start(std::string_view line) {
  // The keyword has to stand in the first column with at least one blank after it; "FROM  node:20"
  // gives 6. When nothing but blanks follows, the result is line.size(), which callers must not
  // index.
  if (line.size() < 5 || !iequals(line.substr(0, 4), "FROM") || !dockerfile_blank(line[4])) return std::string_view::npos;
  size_t pos = 4;
  while (pos < line.size() && dockerfile_blank(line[pos])) ++pos;
  return pos;
}

// The image of `images` that `text` starts with, directly followed by ":" (any case).
template <size_t N>
std::optional<std::string_view> official_image_at(std::string_view text, const std::array<std::string_view, N>& images) {
  // The strict size comparison guards the read of the ':' position. "node:20" matches, while
  // "node" and "nodejs:20" do not, so the order of the list does not matter.
  for (std::string_view image : images)
    if (text.size() > image.size() && iequals(text.substr(0, image.size()), image) && text[image.size()] == ':')
      return image;
  return std::nullopt;
}

std::string mirror_prefix() { return std::string(mirror_services::kDockerRegistryMirrorHost) + "/"; }

// Whether a word that ends at `end` of `line` ends there as a shell word.
bool install_word_ends(std::string_view line, size_t end) {
  // The end-of-line case has to come first, since it protects the indexing in the other tests.
  return end == line.size() || dockerfile_blank(line[end]) || line[end] == ';' || line[end] == '&' ||
         line[end] == '|' || line[end] == '\\';
}

// Where "RUN" + blanks + `tool` + blanks + "install" ends in `line` (case-sensitive), or npos.
size_t run_install_end(std::string_view line, std::string_view tool) {
  // Tries each "RUN" in the line until one is directly followed by the tool and "install". For
  // "RUN npm install express" the tool starts at 4, "install" at 8, and the result is 15. A tool
  // that comes later in a command chain, as in "RUN cd app && npm install", does not match.
  for (size_t pos = line.find("RUN"); pos != std::string_view::npos; pos = line.find("RUN", pos + 1)) {
    // `blanks` remembers where the gap began; if `i` has not moved from it, the words are not
    // separated and this "RUN" is rejected.
    size_t i = pos + 3, blanks = i;
    while (i < line.size() && dockerfile_blank(line[i])) ++i;
    if (i == blanks || line.substr(i, tool.size()) != tool) continue;
    i += tool.size();
    blanks = i;
    while (i < line.size() && dockerfile_blank(line[i])) ++i;
    if (i == blanks || line.substr(i, 7) != "install") continue;
    return i + 7;
  }
  return std::string_view::npos;
}

// The flag must bring its own leading blank, because it goes directly behind "install": position
// 15 in "RUN npm install express" lies before the blank that already separates "express".
void insert_install_flag(std::string& line, std::string_view tool, std::string_view flag) {
  size_t end = run_install_end(line, tool);
  if (end != std::string::npos && install_word_ends(line, end)) line.insert(end, flag);
}

// ----- versions declared by the project -----

struct VersionSource {
  std::string_view file;
  std::string_view pattern;  // group 1 the version; for Java, group 2 the N of "1.N"
};

struct VersionRule {
  std::string_view image;
  std::string_view default_suffix;
  // In order of preference: within one folder, the first source whose pattern matches decides.
  std::vector<VersionSource> sources;
};

// Built once, on first use. The string views point at literals, so they stay valid for the whole
// process, which the cache in version_pattern depends on.
const std::vector<VersionRule>& version_rules() {
  static const std::vector<VersionRule> rules = {
      {"node", "-alpine",
       {{".nvmrc", R"((?m)^v?(\d+))"},
        {".node-version", R"((?m)^v?(\d+))"},
        {"package.json", R"("node"\s*:\s*"[>=<^~]*(\d+))"}}},
      {"python", "-slim",
       {{".python-version", R"((?m)^(\d+\.\d+))"},
        {"pyproject.toml", R"(requires[-_]python\s*=\s*["'][><=!~]*(\d+\.\d+))"},
        {"runtime.txt", R"(python-(\d+\.\d+))"}}},
      {"golang", "-alpine", {{"go.mod", R"((?m)^go[ \t]+(\d+\.\d+))"}}},
      {"eclipse-temurin", "-jdk-alpine",
       {{"pom.xml", R"(<java\.version>\s*(\d+)(?:\.(\d+))?)"},
        {"pom.xml", R"(<maven\.compiler\.source>\s*(\d+)(?:\.(\d+))?)"},
        {"pom.xml", R"(<maven\.compiler\.target>\s*(\d+)(?:\.(\d+))?)"},
        {"pom.xml", R"(<release>\s*(\d+)(?:\.(\d+))?)"},
        {"build.gradle", R"(sourceCompatibility\s*=\s*['"]?(\d+)(?:\.(\d+))?)"},
        {"build.gradle", R"(targetCompatibility\s*=\s*['"]?(\d+)(?:\.(\d+))?)"},
        {"build.gradle", R"(JavaLanguageVersion\.of\(\s*(\d+))"},
        {"build.gradle.kts", R"(sourceCompatibility\s*=\s*["']?(\d+)(?:\.(\d+))?)"},
        {"build.gradle.kts", R"(JavaLanguageVersion\.of\(\s*(\d+))"},
        {".java-version", R"((?m)^(\d+)(?:\.(\d+))?)"}}},
      {"rust", "-alpine",
       {{"rust-toolchain.toml", R"(channel\s*=\s*["'](\d+\.\d+))"}, {"rust-toolchain", R"((?m)^(\d+\.\d+))"}}},
      {"ruby", "-slim", {{".ruby-version", R"((?m)^(\d+\.\d+))"}, {"Gemfile", R"(ruby\s+["'](\d+\.\d+))"}}},
  };
  return rules;
}

// Compiles each pattern on first use and keeps it. The returned reference remains valid after the
// lock is released, because entries are never erased and each Pattern has its own heap allocation.
// The map key is a view, not a copy, so `source` must refer to text that lives as long as the
// process, as the literals in version_rules do.
const Pattern& version_pattern(std::string_view source) {
  static std::mutex mutex;
  static std::map<std::string_view, std::unique_ptr<Pattern>> compiled;
  std::lock_guard lock(mutex);
  auto& slot = compiled[source];
  if (!slot) slot = std::make_unique<Pattern>(source);
  return *slot;
}

// Folders form the outer loop, so place outranks source: a match in the root package.json wins
// over backend/.nvmrc, although .nvmrc comes first in the node rule.
std::optional<std::string> declared_version(const VersionRule& rule, const fs::path& project) {
  for (std::string_view folder : {""sv, "backend"sv, "server"sv, "api"sv, "app"sv, "src"sv}) {
    fs::path dir = folder.empty() ? project : project / std::string(folder);
    for (const VersionSource& source : rule.sources) {
      auto text = read_text_file(dir / std::string(source.file));
      if (!text) continue;
      auto match = version_pattern(source.pattern).search(*text);
      if (!match) continue;
      // "1.8" names Java 8.
      if (match->size() > 2 && (*match)[1] == "1" && !(*match)[2].empty()) return (*match)[2];
      // Other versions use group 1 alone: "17.0" for Java gives "17", and "3.11" for Python stays
      // whole because its pattern has a single group.
      return (*match)[1];
    }
  }
  return std::nullopt;
}

// The tagged image of a `FROM` line for `image`, directly or through the mirror: where the tag
// starts and ends, or nullopt.
std::optional<std::pair<size_t, size_t>> from_tag_of(std::string_view line, std::string_view image) {
  // The offsets index into `line` itself. In "FROM node:18-alpine AS build" the image starts at 5
  // and the tag spans 10 to 19, so the stage name is left out of it.
  size_t pos = from_image_start(line);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string mirror = mirror_prefix();
  // Steps over the mirror prefix, so a line that rewrite_base_image_mirrors has already changed is
  // still recognised.
  if (line.size() > pos + mirror.size() && iequals(line.substr(pos, mirror.size()), mirror)) pos += mirror.size();
  if (line.size() <= pos + image.size() + 1 || !iequals(line.substr(pos, image.size()), image) ||
      line[pos + image.size()] != ':')
    return std::nullopt;
  size_t tag = pos + image.size() + 1, end = tag;
  while (end < line.size() && !dockerfile_blank(line[end])) ++end;
  // "FROM node: x" gets this far with an empty tag, which counts as no tag.
  if (end == tag) return std::nullopt;
  return std::make_pair(tag, end);
}

void write_back_atomic(const fs::path& path, const std::string& text) {
  write_file_atomic(path, text, {.keep_existing_mode = true});
}

}  // namespace

std::string rewrite_base_image_mirrors(std::string_view dockerfile) {
  std::vector<std::string> lines = dockerfile_lines(dockerfile);
  for (std::string& line : lines) {
    size_t pos = from_image_start(line);
    if (pos != std::string::npos && official_image_at(std::string_view(line).substr(pos), kMirroredBaseImages))
      line.insert(pos, mirror_prefix());
  }
  return join(lines, "\n");
}

std::string rewrite_compose_image_mirrors(std::string_view compose) {
  std::string out;
  size_t copied = 0;
  // Written as `pos + 6 <= size` because `size - 6` would wrap around for text shorter than six
  // characters.
  for (size_t pos = 0; pos + 6 <= compose.size(); ++pos) {
    if (!iequals(compose.substr(pos, 6), "image:")) continue;
    size_t image = pos + 6;
    while (image < compose.size() && dockerfile_blank(compose[image])) ++image;
    // At least one space or tab must follow the colon, so "image:redis:7" is left as it is.
    if (image == pos + 6 || !official_image_at(compose.substr(image), kMirroredServiceImages)) continue;
    out.append(compose.substr(copied, image - copied));
    out += mirror_prefix();
    // `copied` marks how much of the input is already in `out`. For "image: redis:7" the output so
    // far is "image: " plus the mirror prefix, and the copying resumes at "redis:7".
    copied = pos = image;
  }
  out.append(compose.substr(copied));
  return out;
}

std::string inject_package_mirrors(std::string_view dockerfile) {
  std::vector<std::string> lines = dockerfile_lines(dockerfile);
  const std::string npm_flag = " --registry " + std::string(mirror_services::kNpmMirror);
  const std::string pip_flag = " -i " + std::string(mirror_services::kPypiMirrorSimple);
  for (std::string& line : lines) {
    // The test covers the whole line, so a registry flag anywhere on it prevents the insertion.
    // The inserted flags contain the very text looked for here and below, which is why a second
    // pass adds nothing.
    if (line.find("--registry") == std::string::npos) insert_install_flag(line, "npm", npm_flag);
    if (line.find(" -i ") == std::string::npos && line.find("--index-url") == std::string::npos)
      insert_install_flag(line, "pip", pip_flag);
  }
  return join(lines, "\n");
}

std::string sync_version_from_project(std::string_view dockerfile, const fs::path& project) {
  std::vector<std::string> lines = dockerfile_lines(dockerfile);
  for (const VersionRule& rule : version_rules()) {
    // Looked up once per rule and then applied to every matching line; an image whose version the
    // project does not declare keeps its tags.
    std::optional<std::string> version = declared_version(rule, project);
    if (!version) continue;
    for (std::string& line : lines) {
      auto tag = from_tag_of(line, rule.image);
      if (!tag) continue;
      std::string old_tag = line.substr(tag->first, tag->second - tag->first);
      // Splits the old tag after its leading digits and dots. With version 20 and the node rule,
      // "18.2-slim" becomes "20-slim", "18" (npos, nothing follows) becomes "20", and "latest"
      // (position 0, no number) becomes "20-alpine".
      size_t lead = old_tag.find_first_not_of("0123456789.");
      std::string suffix = lead == 0 ? std::string(rule.default_suffix)
                                     : (lead == std::string::npos ? "" : old_tag.substr(lead));
      std::string new_tag = *version + suffix;
      if (new_tag == old_tag) continue;
      // Taken before the line is changed, and used only for the log: the text between "FROM" and
      // the ':', including a mirror host if there is one.
      std::string image = line.substr(0, tag->first - 1).substr(from_image_start(line));
      line.replace(tag->first, old_tag.size(), new_tag);
      docker_mirrors_log()->info("版本同步: {}:{} → {}:{}", image, old_tag, image, new_tag);
    }
  }
  return join(lines, "\n");
}

void post_process_dockerfiles(const fs::path& project) {
  std::vector<fs::path> dockerfiles;
  std::error_code ec;
  if (fs::is_regular_file(project / "Dockerfile", ec)) dockerfiles.push_back(project / "Dockerfile");
  std::vector<fs::path> subfolders;
  // The error_code overloads turn an unreadable project folder into an early end of the loop
  // instead of an exception.
  for (fs::directory_iterator it(project, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) subfolders.push_back(it->path());
  // Directory iteration has no defined order; sorting makes the processing and the log order
  // repeatable.
  std::sort(subfolders.begin(), subfolders.end());
  for (const fs::path& dir : subfolders)
    if (fs::is_regular_file(dir / "Dockerfile", ec)) dockerfiles.push_back(dir / "Dockerfile");

  for (const fs::path& path : dockerfiles) {
    try {
      int error = 0;
      auto text = read_text_file(path, &error);
      if (!text) throw std::system_error(error, std::generic_category(), "cannot read");
      std::string rewritten = rewrite_base_image_mirrors(*text);
      // Versions are searched from the project root, not from the Dockerfile's own folder, so
      // backend/Dockerfile also takes a version declared at the root first.
      rewritten = sync_version_from_project(rewritten, project);
      rewritten = inject_package_mirrors(rewritten);
      // The write comes last, so an exception in an earlier step leaves the file as it was.
      write_back_atomic(path, rewritten);
      docker_mirrors_log()->info("已后处理: {}", path.string());
    } catch (const std::exception& e) {
      docker_mirrors_log()->warn("后处理 {} 失败: {}", path.string(), e.what());
    }
  }

  const fs::path compose = project / "docker-compose.yml";
  // A project without a compose file is normal and ends here without a warning.
  if (!fs::exists(compose, ec)) return;
  try {
    int error = 0;
    auto text = read_text_file(compose, &error);
    if (!text) throw std::system_error(error, std::generic_category(), "cannot read");
    write_back_atomic(compose, rewrite_compose_image_mirrors(*text));
    docker_mirrors_log()->info("已后处理 docker-compose.yml 镜像源");
  } catch (const std::exception& e) {
    docker_mirrors_log()->warn("后处理 docker-compose.yml 失败: {}", e.what());
  }
}

}  // namespace quorvanel
