// backend/issues/testing_route_support.h: what the testing and group routes share: the
// project's folder from its id, its test case store, and the store's failures as answers.
//
// Threads: any thread but the event loop (they read the project registry and the store).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "backend/http/response.h"
#include "backend/issues/test_case_store.h"

namespace quorvanel {

// The folder of a registered project. The id must be one plain path component
// (InvalidInputError "Invalid project_id"); an unknown id, or a record without a folder,
// throws NotFoundError "项目不存在".
std::filesystem::path testing_project_dir(const std::string& project_id);

// The project's store, with the scanner's module hash and the installation's generated-tests
// folder.
TestCaseManager testing_store(const std::filesystem::path& project_dir, const std::string& project_id);

// Runs a store operation: a store file that holds no store answers 500 with its reason, a
// refused record (std::invalid_argument) 400.
template <class F>
auto store_call(F&& fn) {
  try {
    return fn();
  } catch (const TestCaseStoreError& e) {
    throw http::HttpError(500, e.what());
  } catch (const std::invalid_argument& e) {
    throw http::HttpError(400, e.what());
  }
}

}  // namespace quorvanel
