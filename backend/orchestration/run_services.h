// backend/orchestration/run_services.h: what the parts of the development engine are built
// with instead of reaching back into the engine.
//
// The engine (Orchestrator) makes its parts (the milestone check, the cross review, the
// runs) with the services they use: its event bus and verifiers (PipelineHost), the lookup
// of a project's registered run state, and its post-coder pipeline. A part holds references;
// the engine outlives every part it holds.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvanel {

class ProjectState;

// The project's registered run state, or null. Any thread.
using RunStateLookup = std::function<std::shared_ptr<ProjectState>(const std::string& project_id)>;

}  // namespace quorvanel
