// backend/providers/tap_routes.h: the traffic-capture proxy's router: GET /api/tap (the switch
// and ports of the settings `tap`, whether the proxy runs and is installed, the viewer address,
// the last error) and POST /api/tap (start or stop it, then save the switch and the ports).
//
// The mount gives the read guard; the POST route carries the operate guard itself. A failed
// start answers 500 with its text as `detail` and changes no setting.
//
// Threads: the handlers run on the worker pool (a start waits 0.5 s for the tool, a stop up to
// its grace, and the settings are saved to config.yaml).
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router tap_routes();

}  // namespace quorvanel
