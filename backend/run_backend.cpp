// The backend service `server`: binds its loopback port, writes the port file and serves.
// Started as "server --end-agents-of ..." it is the backend's watcher process instead
// (backend/app/agent_reaper.h).
#include "backend/app/agent_reaper.h"
#include "backend/app/backend_entry.h"

int main(int argc, char** argv) {
  if (auto status = quorvanel::run_backend::run_agent_reaper(argc, argv)) return *status;
  return quorvanel::run_backend::run_backend_main();
}
