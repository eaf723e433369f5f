// The backend service `server`: binds its loopback port, writes the port file and serves.
#include "backend/app/backend_entry.h"

int main() { return quorvanel::run_backend::run_backend_main(); }
