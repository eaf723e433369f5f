// Dockerfile and compose rewriting: mirrored images, package mirrors on the install command,
// versions taken from the project's files, each rewrite idempotent, and the post-processing
// of a project's files.
#include "backend/runtime/docker_mirrors.h"

#include <gtest/gtest.h>

#include "backend/runtime/mirror_services.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

// The expected texts are built from the same constants that name the mirrors, so a changed mirror
// host needs no edit in the tables. The slash belongs to the prefix because an image reference
// separates the registry host from the image name with one.
const std::string kMirror = std::string(mirror_services::kDockerRegistryMirrorHost) + "/";
const std::string kNpm = std::string(mirror_services::kNpmMirror);
const std::string kPypi = std::string(mirror_services::kPypiMirrorSimple);

// A case whose out equals its in states that the rewrite must leave that text alone.
struct RewriteCase {
  std::string in, out;
};

TEST(DockerMirrors, BaseImagesAreMirrored) {
  // An image is mirrored only when it has a tag and its whole name is known: plain node, nodejs:18
  // and bitnami/node:18 stay. So do a FROM with a --platform flag and an indented one. The keyword
  // matches in either case, and the tab and the capital in Python come through unchanged. The CRLF
  // case comes out with plain line feeds.
  const RewriteCase cases[] = {
      {"FROM node:18-alpine AS build", "FROM " + kMirror + "node:18-alpine AS build"},
      {"from Python:3.12-slim", "from " + kMirror + "Python:3.12-slim"},
      {"FROM\teclipse-temurin:21-jdk", "FROM\t" + kMirror + "eclipse-temurin:21-jdk"},
      {"FROM node", "FROM node"},
      {"FROM --platform=linux/amd64 node:18", "FROM --platform=linux/amd64 node:18"},
      {"FROM nodejs:18", "FROM nodejs:18"},
      {"FROM bitnami/node:18", "FROM bitnami/node:18"},
      {"  FROM node:18", "  FROM node:18"},
      {"FROM node:18\r\nRUN x\n", "FROM " + kMirror + "node:18\nRUN x"},  // no break after the last line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string once = rewrite_base_image_mirrors(c.in);
    EXPECT_EQ(once, c.out);
    // The second pass meets an image that already carries the mirror host. If it were prefixed
    // again, each post-processing of a project would make the reference longer.
    EXPECT_EQ(rewrite_base_image_mirrors(once), once);
  }
}

TEST(DockerMirrors, ComposeImagesAreMirrored) {
  // Covers a block entry, extra spaces after the colon, which must survive, and an inline map
  // where a comma ends the image value. The bitnami image and the untagged nginx stay as they are.
  // Unlike the Dockerfile rewrite, the compose rewrite keeps the final line break.
  std::string compose =
      "services:\n  db:\n    image: postgres:16\n  cache:\n    image:   redis:7-alpine\n"
      "  other:\n    image: bitnami/postgresql:16\n  web: {image: node:20, ports: [\"3000:3000\"]}\n"
      "  plain:\n    image: nginx\n";
  std::string expected =
      "services:\n  db:\n    image: " + kMirror + "postgres:16\n  cache:\n    image:   " + kMirror +
      "redis:7-alpine\n  other:\n    image: bitnami/postgresql:16\n  web: {image: " + kMirror +
      "node:20, ports: [\"3000:3000\"]}\n  plain:\n    image: nginx\n";
  std::string once = rewrite_compose_image_mirrors(compose);
  EXPECT_EQ(once, expected);
  EXPECT_EQ(rewrite_compose_image_mirrors(once), once);
}

TEST(DockerMirrors, PackageMirrorsLandOnTheInstallCommand) {
  // The flag goes straight after the word install, ahead of any && or trailing backslash. At the
  // end of the line it would reach npm run build, or follow the continuation mark. A command that
  // names its own registry or index keeps it, in the short or the long form. Here npm ci, the
  // longer word installer and a lower-case run are not touched.
  const RewriteCase cases[] = {
      {"RUN npm install && npm run build", "RUN npm install --registry " + kNpm + " && npm run build"},
      {"RUN npm install", "RUN npm install --registry " + kNpm},
      {"RUN npm install \\", "RUN npm install --registry " + kNpm + " \\"},
      {"RUN npm install --omit=dev", "RUN npm install --registry " + kNpm + " --omit=dev"},
      {"RUN npm ci", "RUN npm ci"},
      {"RUN npm installer", "RUN npm installer"},
      {"RUN npm install --registry https://r.example", "RUN npm install --registry https://r.example"},
      {"RUN pip install -r requirements.txt && python manage.py collectstatic",
       "RUN pip install -i " + kPypi + " -r requirements.txt && python manage.py collectstatic"},
      {"RUN pip install -i https://idx.example/simple flask", "RUN pip install -i https://idx.example/simple flask"},
      {"RUN pip install --index-url https://idx.example/simple flask",
       "RUN pip install --index-url https://idx.example/simple flask"},
      {"run npm install", "run npm install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string once = inject_package_mirrors(c.in);
    EXPECT_EQ(once, c.out);
    // After the first pass the line looks like the cases with a registry or index of their own, so
    // the second pass has nothing to add.
    EXPECT_EQ(inject_package_mirrors(once), once);
  }
}

// Each test gets its own empty project folder. A test writes version files into it first, then
// syncs a Dockerfile text against it; the text itself is never written to disk.
class VersionSyncTest : public ::testing::Test {
 protected:
  std::string sync(const std::string& dockerfile) { return sync_version_from_project(dockerfile, dir_.path()); }
  void write(const std::string& rel, const std::string& text) { qvtest::write_file(dir_.path() / rel, text); }
  qvtest::TempDir dir_;
};

TEST_F(VersionSyncTest, NodeVersionFromNvmrc) {
  write(".nvmrc", "v20.11.0\n");
  qvtest::LogCapture log("docker_mirrors");
  // From v20.11.0 only the major number 20 reaches the tag. A numeric tag keeps its suffix, or its
  // lack of one, so 18 becomes 20 and 18-alpine becomes 20-alpine, while lts holds no number to
  // replace and becomes 20-alpine. A mirror prefix and the stage name survive. The Python image
  // stays because the folder holds no Python version file.
  const RewriteCase cases[] = {
      {"FROM node:18-alpine", "FROM node:20-alpine"},
      {"FROM node:lts", "FROM node:20-alpine"},
      {"FROM node:18", "FROM node:20"},
      {"FROM " + kMirror + "node:18-alpine AS build", "FROM " + kMirror + "node:20-alpine AS build"},
      {"FROM node", "FROM node"},
      {"FROM python:3.9", "FROM python:3.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string once = sync(c.in);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(sync(once), once);
  }
  auto info = log.at(spdlog::level::info);
  ASSERT_FALSE(info.empty());
  // The first entry belongs to the first case, so that case has to stay at the head of the table.
  // The message leaves out FROM and shows the image before and after.
  EXPECT_EQ(info[0], "版本同步: node:18-alpine → node:20-alpine");
}

TEST_F(VersionSyncTest, VersionSources) {
  // Each case needs at least one file, because the trace below reads the first one.
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string in, out;
  } cases[] = {
      {{{"backend/go.mod", "module x\n\ngo 1.22\n"}}, "FROM golang:1.20-alpine AS builder",
       "FROM golang:1.22-alpine AS builder"},
      {{{"go.mod", "go 1.21\n"}, {"backend/go.mod", "go 1.22\n"}}, "FROM golang:1.20", "FROM golang:1.21"},
      {{{"pom.xml", "<maven.compiler.source>17</maven.compiler.source><release>21</release>"}},
       "FROM eclipse-temurin:11-jdk", "FROM eclipse-temurin:17-jdk"},
      {{{"pom.xml", "<java.version>1.8</java.version>"}}, "FROM eclipse-temurin:latest",
       "FROM eclipse-temurin:8-jdk-alpine"},
      {{{"build.gradle.kts", "java { toolchain { languageVersion.set(JavaLanguageVersion.of(21)) } }"}},
       "FROM eclipse-temurin:17-jre", "FROM eclipse-temurin:21-jre"},
      {{{"package.json", "{\"engines\": {\"node\": \">=18.17\"}}"}}, "FROM node:16", "FROM node:18"},
      {{{"pyproject.toml", "[project]\nrequires-python = \">=3.11\"\n"}}, "FROM python:3.9-slim",
       "FROM python:3.11-slim"},
      {{{"server/runtime.txt", "python-3.10.4"}}, "FROM python:latest", "FROM python:3.10-slim"},
      {{{"rust-toolchain.toml", "[toolchain]\nchannel = \"1.78\"\n"}}, "FROM rust:1.70-slim", "FROM rust:1.78-slim"},
      {{{"Gemfile", "source 'https://rubygems.org'\nruby '3.2.2'\n"}}, "FROM ruby:3.1", "FROM ruby:3.2"},
      {{{".nvmrc", "lts/*\n"}}, "FROM node:18", "FROM node:18"},
      {{{".nvmrc", std::string("\xff\xfe 20\n")}}, "FROM node:18", "FROM node:18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " " + c.files[0].first);
    // A new folder for each case keeps a version file of an earlier case from supplying the
    // version here.
    qvtest::TempDir project;
    for (const auto& [rel, text] : c.files) qvtest::write_file(project.path() / rel, text);
    EXPECT_EQ(sync_version_from_project(c.in, project.path()), c.out);
  }
}

TEST(DockerMirrors, PostProcessRewritesTheProjectFiles) {
  qvtest::TempDir project;
  qvtest::write_file(project / ".nvmrc", "20\n");
  qvtest::write_file(project / "Dockerfile", "FROM node:18-alpine\nRUN npm install\n");
  qvtest::write_file(project / "web/Dockerfile", "FROM nginx:1.25\n");
  qvtest::write_file(project / "web/deep/Dockerfile", "FROM nginx:1.25\n");  // two levels down: left alone
  qvtest::write_file(project / "docker-compose.yml", "services:\n  db:\n    image: postgres:16\n");
  qvtest::LogCapture log("docker_mirrors");
  post_process_dockerfiles(project.path());
  // Version sync, base image mirror and npm registry all show in one file. The final line break is
  // gone, as the Dockerfile rewrites join lines without one after the last.
  EXPECT_EQ(qvtest::read_file(project / "Dockerfile"),
            "FROM " + kMirror + "node:20-alpine\nRUN npm install --registry " + kNpm);
  EXPECT_EQ(qvtest::read_file(project / "web/Dockerfile"), "FROM " + kMirror + "nginx:1.25");
  // The line break still at the end shows that this file was not written at all.
  EXPECT_EQ(qvtest::read_file(project / "web/deep/Dockerfile"), "FROM nginx:1.25\n");
  EXPECT_EQ(qvtest::read_file(project / "docker-compose.yml"), "services:\n  db:\n    image: " + kMirror + "postgres:16\n");
  auto info = log.at(spdlog::level::info);
  // The message is searched for rather than expected at a position, so the order in which the
  // Dockerfiles are visited stays open. The compose message has to be the last one.
  EXPECT_NE(std::find(info.begin(), info.end(), "已后处理: " + (project / "web/Dockerfile").string()), info.end());
  EXPECT_EQ(info.back(), "已后处理 docker-compose.yml 镜像源");
  // The four are the entries directly in the project folder: .nvmrc, Dockerfile,
  // docker-compose.yml and web.
  EXPECT_EQ(qvtest::entries_in(project.path()), 4u);  // no temporary file left

  // A second pass changes nothing.
  post_process_dockerfiles(project.path());
  EXPECT_EQ(qvtest::read_file(project / "Dockerfile"),
            "FROM " + kMirror + "node:20-alpine\nRUN npm install --registry " + kNpm);
}

TEST(DockerMirrors, PostProcessGoesOnAfterAFailure) {
  qvtest::TempDir project;
  fs::create_directories(project / "a/Dockerfile");  // a folder: not a Dockerfile
  qvtest::write_file(project / "b/Dockerfile", "FROM redis:7\n");
  // A folder in place of the compose file makes that step fail, after the Dockerfile in b has been
  // handled.
  fs::create_directories(project / "docker-compose.yml");
  qvtest::LogCapture log("docker_mirrors");
  post_process_dockerfiles(project.path());
  EXPECT_EQ(qvtest::read_file(project / "b/Dockerfile"), "FROM " + kMirror + "redis:7");
  auto warn = log.at(spdlog::level::warn);
  // Exactly one warning: the folder named Dockerfile is passed over silently, and only the compose
  // step reports a failure. The check is an ASSERT because the next line reads the first entry.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(warn[0].starts_with("后处理 docker-compose.yml 失败: ")) << warn[0];
}

}  // namespace
}  // namespace quorvanel
