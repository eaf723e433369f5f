// backend/issues/with_server.h: the program `with_server`: starts one or more servers, waits
// until each listens on its port, runs a command and stops the servers again.
//
//   with_server --server "npm run dev" --port 5173 [--server ... --port ...] [--timeout 30] -- npx playwright test
//
// Each server runs through /bin/sh in a process group of its own (its output discarded) and is
// stopped with its whole group (SIGTERM, SIGKILL after 5 s), also when the program fails or is
// interrupted (SIGINT, SIGTERM, SIGHUP). The exit status is the command's (128 + the signal
// when a signal ended it), 1 when a server did not come up or the arguments do not fit, 2 for
// arguments that do not parse, 130 when interrupted.
//
// Threads: the main thread of the program.
#pragma once

namespace quorvanel {

int with_server_main(int argc, char** argv);

}  // namespace quorvanel
