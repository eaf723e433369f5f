// The main of every backend test executable: each test in a fresh HOME, with the backend's
// process-wide objects reset around it.
#include "backend/app/service_wiring.h"
#include "tests/support/fresh_home.h"

int main(int argc, char** argv) {
  return qvtest::run_all_tests(argc, argv, &quorvanel::reset_process_state_for_tests);
}
