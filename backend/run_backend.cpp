// The backend service `server`: binds its loopback port, writes the port file and serves.
// Started as "server --end-agents-of ..." it is the backend's watcher process instead
// (backend/app/agent_reaper.h); as "server --setup-docker-mirrors" it only adds the registry
// mirrors to the Docker daemon's configuration, prints what it did and exits (the Docker
// install plans run it after the install).
#include <cstring>
#include <iostream>

#include "backend/app/agent_reaper.h"
#include "backend/app/backend_entry.h"
#include "backend/builds/install_plans.h"
#include "backend/runtime/docker_daemon_mirrors.h"

int main(int argc, char** argv) {
  if (auto status = quorvanel::run_backend::run_agent_reaper(argc, argv)) return *status;
  if (argc == 2 && std::strcmp(argv[1], quorvanel::install_plans::MIRROR_SETUP_FLAG) == 0)
    return quorvanel::run_docker_mirror_setup(std::cout, std::cerr);
  return quorvanel::run_backend::run_backend_main();
}
