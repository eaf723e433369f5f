// backend/files/image_generation_routes.h: the settings page's routes of image generation
// (GET/PUT /api/image-generation/config, POST /api/image-generation/test).
//
// Mount the router with the read guard; PUT and the test carry the operate guard. The key is
// never shown, only api_key_set and api_key_masked.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router image_generation_routes();

}  // namespace quorvanel
