// backend/app/service_wiring.h: where the process-wide objects are made and wired.
//
// A process-wide object is made with everything it depends on and has no setters for it
// (backend/utils/process_object.h). Those that need other parts of the application are made
// here at start-up, once the settings are loaded:
//   model_pricing_service()          ModelPricingService(PricingSettings: hooks reading config())
//   CloudHttpHooks                   the application proxy record from config()
//   git_connections::GitConnectionLookup  the git platform connections of oauth_service
//                                    (git_connection_lookup below)
//   ProjectConfigHooks               the fallback price lookup over model_pricing_service()
//   ProjectInitHooks                 the architect's runner (get_runner of the runner factory,
//                                    agent type "architect") and the usage recorder
//                                    usage_db::record_event
//   usage_db::MigrationHooks         the cost history repairs of migrations 2 and 3
//                                    (cost_history_repair_migration_hooks)
//   ProductDataHooks                 the skills-only workspace sync ("ensure_skills")
//   global_agent_store::ProjectRenderHooks  the workspace sync of one project (all parts)
//   RunnerHistoryHooks               the window manager's load_conversations, for the
//                                    history of a runner's restart after an expired session
//   StructuredCallHooks              the task log bridge (emit_task_log,
//                                    emit_cli_json_schema_events), for the structured CLI call
//   RuntimeHostChecks                the stage gate's build and test checks, for the runtime
//                                    steps that need no device (runtime_host_checks below)
//   IosProviderHooks                 the Xcode compatibility note of the install plans
//                                    (host_recommended_xcode), for the iOS capability check
//   DesignMatcherHooks               one agent turn of the product chat's kind
//                                    (design_matcher_hooks below)
//   the task box task_queue()        TaskQueueManager(TaskQueueOptions: the plan write-back of
//                                    plan_service and the decision ledger's report of
//                                    deliberation_task_box_feedback; its loop is handed over
//                                    by the start-up step "task_box")
//   ChatDeliberationHooks            the feedback bridge's queued report, for chat execution
//                                    and window documents (deliberation_chat_hooks)
//   ProjectServiceHooks              the chat windows and the runtime preparation, for the
//                                    project services (project_service_hooks_from_chat)
//   task_job_hooks()                 the CLI task slots' cancel hooks of "dev_requirements"
//                                    and "dev_execution" (the engine's force_stop)
//                                    (register_cli_task_job_hooks) and the runtime jobs'
//                                    cancel and input hooks of "runtime_install" and
//                                    "runtime_prepare" (register_runtime_task_job_hooks),
//                                    and of "runtime_build", the session jobs' operation
//                                    (register_runtime_build_cancel_hook)
//   set_dev_memory_hooks             the development engine's memory signals: reuse success
//                                    and failure and the feature extraction of memory_service
//   set_dev_deliberation_hooks       the post-coding pipeline's deliberation source and
//                                    queued ledger report (deliberation_dev_hooks)
//   SystemHooks                      the desktop services' view of the development engine
//                                    (recent agent.log entries) and of the chat windows
//                                    (their diagnostic records)
//   memory_extraction::MemoryExtractionHooks  the provider type and runner turn the memory
//                                    extractions use (memory_extraction_hooks below)
//   TapChildHooks                    the agent children's leftover list (cli_pid_registry),
//                                    for the capture tool while it runs
//   IssueEngineHooks                 the engine's resume_bug_fix and _emit and the chat
//                                    windows' issue chat turns, for the issue routes and the
//                                    deferred-fix scheduler (with the engine's add_requirement)
//   ProjectServiceHooks              the chat windows' first product window, module names and
//                                    window documents (project_service_hooks_from_chat)
//   PlanExecutionHooks               the chat gateway's execute now, for the hand-off of
//                                    approved issue plans (chat_plan_execution_hooks)
// Every other one is made on first use with the defaults its header gives: config(),
// the git platform addresses oauth_service::GitPlatformSettings and its OAuthStateTable,
// exchange_rate_service(), tap_service(), model_list_service() (the mode, cloud address and
// data folder of the process; its sync task is started by the start-up step "model_catalogue"), get_port_manager(), file_digest_cache(),
// document_registry_service(), product_stage_service(), window_manager(), deliberation_service(), enhanced_mode_service(), worker_pool(), the plan store's clock
// PlanStoreClock (the system clock), task_definition_registry(), task_action_registry(),
// task_job_hooks() (filled by the jobs' owners), the providers' circuit breakers
// (CircuitBreakerRegistry), the runner cache cli_manager(), the CLI task slots
// cli_task_manager() (its first use registers the exit hook that kills the slots' runners),
// the skill creation tasks skill_creation_tasks(), the development requirement jobs'
// state dev_requirements_jobs(), the development engine orchestrator(), the deferred-fix scheduler issue_scheduler() (started by the
// start-up step "issue_scheduler"), the deferred bug fix scheduler bug_scheduler() (not started at start-up),
// the log outputs (logger_config), deployment_mode(), get_machine_id(), enriched_env(), the
// readiness state (app_shell), the start-up steps (startup_sequence), the screenshot
// limits of the prototype reference export (PrototypeReferenceOptions) and the PDF text
// module pdf_text_module() (opened on the first PDF read), and the runtime services: the
// provider registry runtime_provider_registry() (filled by the start-up step
// "runtime_providers"), get_session_registry(), get_device_pool(), serial_port_locks(),
// runtime_operations(), runtime_task_cancel_registry(), get_toolchain_registry() and the
// Docker daemon guard docker_guard() (its switch read from the environment when made); the
// builds: the pipeline registry (filled by the start-up step "build_pipelines" and lazily),
// the builds of the run route running_builds() and the downloadable artifacts
// build_artifact_registry(), the runtime socket's flow limits runtime_flow_settings() and the
// sessions its import runs and route executions started, runtime_flow_sessions() (stopped by
// the shutdown step "runtime_flow_sessions"); the bridge: its operations bridge::operation_store() and its call
// log bridge::call_log() (the rotation size and the copies kept), its chat sends
// bridge::bridge_chat_service() (the plan wait and the background limit; its threads joined by
// the shutdown step "bridge_chat") and the attachment inbox bridge::attachment_inbox() (its
// clock, expiry and limits).
//
// Threads: the main thread, before the event loop and the worker pool run.
#pragma once

namespace quorvanel {

struct IssueEngineHooks;

// Makes the process-wide objects listed above in place of any made before; every hook reads
// config() afresh on each use.
void make_process_objects();

// Puts every process-wide object back to "not made yet" (each is made anew, with its
// defaults, on its next use), forgets the values read once from the environment or HOME,
// clears the readiness state and the registered start-up steps, and closes the calling
// thread's usage database connection. The test main calls it before and after every test.
// Threads: only while no other thread uses these objects (between tests).
void reset_process_state_for_tests();

// The engine's issue-fix run and emit function and the chat windows' issue chat turns for the
// issue routes and the scheduler (part of make_process_objects).
IssueEngineHooks issue_engine_hooks_from_engine();

struct ProjectServiceHooks;
// What the project services take from above (part of make_process_objects): the product
// window seed, the product and assistant modules' windows (the window manager), the runtime
// preparation (runtime_job_routes::prepare_runtime), the chat module names and the window
// documents.
ProjectServiceHooks project_service_hooks_from_chat();

// The task box's cancel hooks of the jobs that run in CLI task slots (part of
// make_process_objects).
void register_cli_task_job_hooks();

struct RuntimeHostChecks;
// The runtime steps' host checks: the stage gate's build and test checks as their JSON results.
RuntimeHostChecks runtime_host_checks();

namespace git_connections {
struct GitConnectionLookup;
}
// The git service's view of the connected platform accounts: oauth_service's url matching.
git_connections::GitConnectionLookup git_connection_lookup();

struct DesignMatcherHooks;
// The design matcher's agent turn: the project's provider instance of the stage
// "product_chat" (none without a project), the agent type "product", one turn, no tools.
DesignMatcherHooks design_matcher_hooks();

namespace memory_extraction {
struct MemoryExtractionHooks;
}
// The memory extractions' view of the agent layer: resolve_provider_type, and a runner of the
// instance (Claude Code and Codex runners hand the call to the command-line backend; any other
// runs one read-only turn).
memory_extraction::MemoryExtractionHooks memory_extraction_hooks();

}  // namespace quorvanel
