// backend/runtime/mirror_services.h: the public registries a runtime command talks to and the
// regional mirrors of them that the runtime services fall back to, in one place: the failure
// classifier recognises both by host, the retry profiles point package managers at the mirrors,
// the Dockerfile and compose rewriting pulls images through the Docker registry mirror, and the
// Docker daemon set-up lists the Docker registry mirrors.
//
// Threads: any thread (constants).
#pragma once

#include <array>
#include <string_view>

namespace quorvanel::mirror_services {

// Public registries, by host (as they appear in the output of a failed command).
inline constexpr std::string_view kDockerHubRegistryHost = "registry-1.docker.io";
inline constexpr std::string_view kDockerRegistryDomain = "docker.io";
inline constexpr std::string_view kMavenCentralHost = "repo.maven.apache.org";
inline constexpr std::string_view kGradlePluginPortalHost = "plugins.gradle.org";
inline constexpr std::string_view kGoogleDownloadHost = "dl.google.com";
inline constexpr std::string_view kNpmRegistryHost = "registry.npmjs.org";
inline constexpr std::string_view kPypiHost = "pypi.org";
inline constexpr std::string_view kPypiFilesHost = "files.pythonhosted.org";
inline constexpr std::string_view kGoProxyHost = "proxy.golang.org";
inline constexpr std::string_view kGoSumDbHost = "sum.golang.org";
inline constexpr std::string_view kCratesDomain = "crates.io";
inline constexpr std::string_view kCratesDownloadHost = "static.crates.io";
inline constexpr std::string_view kComposerDomain = "packagist.org";
inline constexpr std::string_view kRubyGemsDomain = "rubygems.org";

// Regional mirrors.
inline constexpr std::string_view kMavenMirrorHost = "maven.aliyun.com";
inline constexpr std::string_view kMavenMirror = "https://maven.aliyun.com";
inline constexpr std::string_view kNpmMirrorHost = "registry.npmmirror.com";
inline constexpr std::string_view kNpmMirror = "https://registry.npmmirror.com";
// Prebuilt binaries of npm packages (Electron, Playwright browsers, node-sass, ...).
inline constexpr std::string_view kNpmBinaryMirror = "https://npmmirror.com";
inline constexpr std::string_view kPypiMirrorHost = "pypi.tuna.tsinghua.edu.cn";
inline constexpr std::string_view kPypiMirrorSimple = "https://pypi.tuna.tsinghua.edu.cn/simple";
inline constexpr std::string_view kGoProxyMirror = "https://goproxy.cn";
inline constexpr std::string_view kGoSumDbMirrorHost = "sum.golang.google.cn";
inline constexpr std::string_view kCargoMirror = "https://rsproxy.cn";
inline constexpr std::string_view kComposerMirror = "https://mirrors.aliyun.com/composer/";
inline constexpr std::string_view kRubyGemsMirror = "https://gems.ruby-china.com/";

// The public Docker registry mirrors: the first is the one image references are rewritten to
// go through; the daemon set-up adds both.
inline constexpr std::string_view kDockerRegistryMirrorHost = "docker.m.daocloud.io";
inline constexpr std::string_view kDockerRegistryMirrorHost2 = "docker.1ms.run";
inline constexpr std::array<std::string_view, 2> kDockerRegistryMirrors = {"https://docker.m.daocloud.io",
                                                                           "https://docker.1ms.run"};

}  // namespace quorvanel::mirror_services
