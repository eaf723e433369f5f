// backend/runtime/failure_analysis/failure_classifier.h: the rule-first classifier of a failed
// runtime command's output: a category with a user message, evidence lines and a confidence,
// whether a mirror retry may run without asking, and, when the project's own code is at fault,
// a repair candidate for the issue flow.
//
// Patterns match the output case-insensitively as substrings, except status codes and short
// tool words, which match only as whole numbers and words: "503" never inside "1503" (a line
// number), "pip" never inside "pipeline" (a word of nearly every CI log).
//
// Threads: any thread.
#pragma once

#include <array>
#include <string_view>

#include "backend/runtime/failure_analysis/failure_records.h"
#include "backend/runtime/mirror_services.h"

namespace quorvanel {

namespace failure_patterns {
namespace ms = mirror_services;
using std::string_view_literals::operator""sv;

inline constexpr std::array NETWORK_ERROR_PATTERNS = {
    "timed out"sv, "timeout"sv, "tls handshake"sv, "remote host terminated the handshake"sv,
    "could not get resource"sv, "could not get "sv, "eai_again"sv, "econnreset"sv, "enotfound"sv,
    "502"sv, "503"sv, "504"sv};
inline constexpr std::array DOCKER_REGISTRY_PATTERNS = {
    ms::kDockerHubRegistryHost, ms::kDockerRegistryDomain, "docker pull"sv, "pull access denied"sv,
    "failed to solve"sv, "failed to copy"sv};
inline constexpr std::array MAVEN_GRADLE_PATTERNS = {
    ms::kMavenCentralHost, ms::kGradlePluginPortalHost, ms::kGoogleDownloadHost,
    "com.android.tools.build:gradle"sv, "could not resolve all files"sv, "could not resolve "sv};
inline constexpr std::array NODE_PATTERNS = {ms::kNpmRegistryHost, "npm err! network"sv, "pnpm"sv,
                                             "yarn"sv, "electron_mirror"sv, "playwright_download_host"sv};
inline constexpr std::array PYTHON_PATTERNS = {ms::kPypiHost, ms::kPypiFilesHost, "pip"sv, "readtimeout"sv};
inline constexpr std::array GO_PATTERNS = {ms::kGoProxyHost, ms::kGoSumDbHost, "go: module"sv, "go env"sv};
inline constexpr std::array RUST_PATTERNS = {ms::kCratesDomain, ms::kCratesDownloadHost, "cargo"sv,
                                             "failed to download"sv};
inline constexpr std::array PHP_RUBY_PATTERNS = {ms::kComposerDomain, ms::kRubyGemsDomain, "composer"sv,
                                                 "bundle install"sv};
inline constexpr std::array TOOLCHAIN_PATH_PATTERNS = {
    "java: command not found"sv, "sdkmanager: command not found"sv, "idf.py: command not found"sv,
    "xcodebuild: command not found"sv, "xcrun: command not found"sv, "hdc: command not found"sv,
    "command not found"sv, "no such file or directory"sv};
inline constexpr std::array IOS_HARMONY_PATTERNS = {"xcodebuild"sv, "xcrun"sv, "xcode-select"sv, "simctl"sv,
                                                    "hdc"sv, "deveco"sv, "harmony"sv};
inline constexpr std::array EMBEDDED_PATTERNS = {"idf.py"sv, "esptool.py"sv, "openocd"sv, "pyocd"sv,
                                                 "jlink"sv, "serial port"sv, "port is busy"sv};
inline constexpr std::array SOURCE_COMPILE_PATTERNS = {
    "compiletypescript"sv, "tsc "sv, "compilekotlin failed"sv, "compilation failed"sv, "syntaxerror"sv,
    "typeerror:"sv, ": error:"sv, "error: cannot find symbol"sv, "undefined reference"sv,
    "ninja: build stopped"sv};
inline constexpr std::array PROJECT_DEP_CONFLICT_PATTERNS = {
    "peer dependency conflict"sv, "dependency convergence error"sv, "capability conflict"sv,
    "version conflict"sv, "conflicting dependencies"sv};
inline constexpr std::array MIRROR_MISSING_PATTERNS = {"404"sv, "not found"sv, "could not find "sv, "metadata"sv};
inline constexpr std::array MIRROR_HOST_PATTERNS = {ms::kMavenMirrorHost, ms::kNpmMirrorHost, ms::kPypiMirrorHost,
                                                    ms::kDockerRegistryMirrorHost, ms::kDockerRegistryMirrorHost2};
}  // namespace failure_patterns

// Classifies the context's combined output by the first rule that holds (network failures of
// each ecosystem, a missing mirror version, missing toolchains, project faults, else
// "unknown"). Reads only the output and, for a repair candidate, the context's fields. Never
// throws on any text, valid UTF-8 or not.
FailureAnalysis classify_failure(const FailureContext& context);

}  // namespace quorvanel
