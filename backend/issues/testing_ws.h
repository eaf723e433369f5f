// backend/issues/testing_ws.h: the testing socket /ws/testing/{project_id}.
//
// The testing page asks for a run of a target ({"action": "run_tests", "target": ...}); the
// backend detects the test tool, runs it under the project's CLI task slot "testing" and
// streams every output line to the socket that asked ("test_started", "test_log",
// "test_completed" with the stored TestRun, or "error"); "cancel" or "stop" ends the run's
// whole process group and answers "test_stopped". One run per project at a time: while one
// runs, other messages are ignored (logged).
//
// Bounds: output lines go through a bounded queue between the reader thread and the socket
// (lines that do not fit while the client is slow are dropped and reported in one "test_log"
// line with `dropped`); the stored run keeps its output within TEST_RUN_MAX_OUTPUT_BYTES while
// its counts cover every line. The test child runs in a process group of its own with a time-out
// (TESTING_RUN_TIMEOUT) and nothing of it outlives a cancel, a time-out or the backend.
//
// Threads: the socket and the run's job on the event loop; the child is read on a thread of
// the run's own, the store and the report are written on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

// TESTING_RUN_TIMEOUT and the bounds of the line queue: test_child_run.h.

http::Router testing_ws_router();

}  // namespace quorvanel
