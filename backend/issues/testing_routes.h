// backend/issues/testing_routes.h: the testing page's routes under /api/testing/{project_id}:
// test cases, scripts and plans (the test case store), the history of test runs and their
// reports, rerunning the failed tests of a stored run, fix tasks for failed tests, coverage,
// the state of the project's test run and stopping it, and the modules changed since their
// tests were generated (testing_routes); the groups of test cases (testing_group_routes).
// The testing chat's routes under the same prefix need the chat windows, a layer above:
// backend/chat/testing_chat_routes.h.
//
// Access: every route needs the scope "read" (the mount's guard), those that change anything
// or run tools also "operate". The project id must be one plain path component (400
// otherwise) before it is looked up; an unknown id answers 404 "项目不存在".
//
// Threads: every route that reads or writes files runs as one job of the worker pool (a
// synchronous handler); the rerun and the coverage run run their tools on threads of their
// own while the loop serves on. The rerun takes the project's CLI task slot "testing", so
// /status sees it and /stop ends its process group; it runs under TESTING_RUN_TIMEOUT.
//
// The rerun runs every failed test of the run it names, from the run's failed-tests file
// (test_reporter.h): pytest with the node ids its files still collect (listed first with
// --collect-only; a picked id no longer there is recorded failed, "未运行"), vitest and jest with
// the files and a name pattern matching the failed full names whole, in the projects that
// failed them when a set-up of several named them (vitest --project, jest --selectProjects; the
// tests it leaves out are not counted). When the run failed more tests than can be named
// (TEST_FAILED_IDS_MAX, TEST_FAILED_IDS_MAX_BYTES, one pattern argument) the whole suite runs
// and the answer's `message` says so; it says too when a failed name was reported twice
// without a project (a jest project without displayName, a run stored before), its file then
// running in every project.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router testing_routes();
http::Router testing_group_routes();

}  // namespace quorvanel
