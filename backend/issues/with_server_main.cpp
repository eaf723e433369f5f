// The program `with_server` (see backend/issues/with_server.h).
#include "backend/issues/with_server.h"

int main(int argc, char** argv) { return quorvanel::with_server_main(argc, argv); }
