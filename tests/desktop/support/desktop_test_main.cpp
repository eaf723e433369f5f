// The main of every desktop test executable: each test in a fresh HOME, with the host's
// process-wide log (file path and sink) reset around it.
#include "desktop/src/main/file_log.h"
#include "tests/support/fresh_home.h"

int main(int argc, char** argv) {
  return qvtest::run_all_tests(argc, argv, &quorvanel::desktop::reset_file_log_for_testing);
}
