// backend/workspace/ecosystem/ecosystem.h: what the agent workspace offers the rest of the backend:
// rendering a project's agent files (sync_project_artifacts, prepare_runner_workspace), the
// instruction text (build_instructions_content) and the active platforms
// (get_active_platforms).
//
// Threads: see the headers included.
#pragma once

#include "backend/workspace/ecosystem/claude_md_generator.h"
#include "backend/workspace/ecosystem/platform_registry.h"
#include "backend/workspace/ecosystem/sync.h"
