// desktop/src/toolkit/gtk_toolkit.h: the toolkit on GTK 3 and WebKitGTK 4.1.
//
// Threads: the main thread (the program's first), before run().
#pragma once

#include <memory>

#include "desktop/src/toolkit/toolkit.h"

namespace quorvanel::toolkit {

// `argc`/`argv` are the program's own; GTK takes its options from them and a restart runs the
// program again with them.
std::unique_ptr<ToolkitImpl> make_gtk_toolkit(int argc, char** argv);

}  // namespace quorvanel::toolkit
