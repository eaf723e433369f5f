// backend/runtime/docker_lookup.h: finding the docker program and the cached "is Docker
// installed" check that every Docker operation starts with.
//
// A backend started from the desktop host has a short PATH, so the program is looked up on the
// enriched child PATH first and then in the places Docker installs it.
//
// Threads: any thread but the event loop (the lookup may compute the enriched environment, the
// check runs `docker --version`); the cached result is guarded by a lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvanel {

// How long a check result (positive or negative) is reused.
inline constexpr std::chrono::seconds _DOCKER_CHECK_TTL{10};

// The fixed places of the docker program on this system, in search order ("~" expanded).
std::vector<std::string> docker_candidate_paths();

// Where the docker program is looked for: `path` (a PATH value; nullopt: the PATH of
// enriched_env()), then `candidates` (nullopt: docker_candidate_paths()).
struct DockerSearch {
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> candidates;
};

// Replaces the places every lookup of this process searches (tests, which put a fake docker
// there); reset_docker_search() goes back to the real ones. Both forget the cached check.
void set_docker_search(DockerSearch search);
void reset_docker_search();

// The docker program: "docker" on the search PATH, else the first candidate that is an
// executable file; nullopt when none is.
std::optional<std::string> _find_docker_executable();
std::optional<std::string> _find_docker_executable(const DockerSearch& search);

// {installed: true, version, docker_path} or {installed: false, error}; reused for
// _DOCKER_CHECK_TTL whatever it was. Never throws.
nlohmann::json check_docker_installed();

// Forgets the cached check result (tests, and callers that just installed Docker).
void reset_docker_check_cache();

}  // namespace quorvanel
