// backend/runtime/docker_mirrors.h: text rewrites of a project's Docker configuration for
// machines that reach the public registries badly: official base and service images pulled
// through the Docker registry mirror, `npm install` and `pip install` steps pointed at the
// regional package mirrors, and base image tags brought in line with the language version the
// project's own files declare. Each rewrite leaves text it already rewrote as it is.
//
// The Dockerfile rewrites split the text at every line break and join the lines with "\n", so
// the result has no line break after its last line.
//
// Threads: any thread for the text rewrites; sync_version_from_project and
// post_process_dockerfiles read (and write) files, so any thread but the event loop.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvanel {

// "FROM" + blanks + an official base image directly followed by ":" (any case) gets the mirror
// host and "/" in front of the image. Untagged images, options before the image and mirrored
// images are left alone.
std::string rewrite_base_image_mirrors(std::string_view dockerfile);

// Every "image:" + blanks + an official service image directly followed by ":" (any case,
// anywhere) gets the mirror host and "/" in front of the image.
std::string rewrite_compose_image_mirrors(std::string_view compose);

// A line with "RUN npm install" and no "--registry" gets " --registry" and the npm mirror right
// after the `install` word; one with "RUN pip install" and neither " -i " nor "--index-url" gets
// " -i" and the PyPI mirror there. The flag thus belongs to that install command, not to a later
// command of the line, and a line continued with "\" stays continued. An `install` that is only
// the start of a longer word is left alone.
std::string inject_package_mirrors(std::string_view dockerfile);

// For every language whose version the project declares (node, python, golang,
// eclipse-temurin, rust, ruby; looked for in the project folder, then in backend, server, api,
// app and src), the tag of every tagged `FROM` of that image (mirrored or not) becomes the
// version followed by the old tag's suffix (what follows its leading digits and dots, or the
// language's default suffix when it has none). Java versions written "1.N" are N.
std::string sync_version_from_project(std::string_view dockerfile, const std::filesystem::path& project);

// Every "Dockerfile" of the project folder and its direct subfolders: base images mirrored,
// versions synchronised, package mirrors injected, written back atomically; then the images of
// the project's docker-compose.yml. A file that fails is logged and the next one follows.
void post_process_dockerfiles(const std::filesystem::path& project);

}  // namespace quorvanel
