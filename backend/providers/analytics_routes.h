// backend/providers/analytics_routes.h: the usage analytics router (mounted under
// /api/analytics): the usage summary, the top lists, the timeline and the per-project table
// over the usage records of db.sqlite, and the removal of old records.
//
// Every route takes the row filter project_id, start_date, end_date (texts compared with the
// stored timestamps, always bound as query parameters) and display_currency; the answers are
// labelled with display_currency, else "USD". The mount gives the read guard; the cleanup
// carries the operate guard itself. A missing or unreadable before_date gets 422.
//
// Threads: the main thread builds the router; its handlers run on the worker pool (each
// worker thread has its own database connection).
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router analytics_routes();

}  // namespace quorvanel
