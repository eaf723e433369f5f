// desktop/src/main/desktop_main.cpp: the program quorvanel-desktop.
#include <cstdio>
#include <cstdlib>

#include "desktop/src/main/host.h"
#include "desktop/src/toolkit/gtk_toolkit.h"

int main(int argc, char** argv) {
  quorvanel::desktop::HostOptions options;
#ifdef QV_DESKTOP_TEST_UPDATE_KEY_FROM_ENV
  // Only the test build of the program: end-to-end tests sign updates with a key pair they make
  // at test time and hand its public half over here.
  if (const char* key = std::getenv("QV_TEST_UPDATE_PUBLIC_KEY")) options.update.public_key = key;
#endif
  int code = quorvanel::desktop::run_host(quorvanel::toolkit::make_gtk_toolkit(argc, argv), options);
  // Worker threads (a stuck task, the backend output reader) may still run: end the process
  // without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
