// backend/workspace/mcp_process_cleanup.h: stopping the processes of a deleted local (stdio)
// MCP server.
//
// An agent tool starts each local MCP server of its configuration as a child process; when
// the server is deleted from the configuration, processes of it can outlive the deletion (a
// tool still running, or a server orphaned by its tool). cleanup_stdio_mcp_processes finds
// them and stops each with its whole process tree (SIGTERM, up to 1.5 s, then SIGKILL and up
// to 1 s more). It is strict in what it takes for the server's process:
//   - a process of this user (real and effective user id), never the backend itself nor one
//     of its ancestors;
//   - whose argument vector ends with the server's command and arguments, compared as whole
//     elements: the command by its path when it holds a "/", else by the last component of
//     the element (a script started through its "#!" line reads "/bin/sh /path/cmd args...",
//     so an interpreter and its options may come first);
//     or, for a server started as `npx [options] <package> args...`, the program npx leaves
//     running once its launcher has exited: an interpreter and its options, then a program
//     "<...>/_npx/<hash>/node_modules/.bin/<bin>" whose <bin> is a `bin` entry of that
//     package's own package.json in that cache folder, then the server's arguments;
//   - working (itself or one of its ancestors below the backend) inside the project folder
//     when the cleanup is scoped to one project, and never inside an excluded folder (the
//     projects that keep a server of the same name of their own).
// A server whose name, command and arguments give no identifier of at least 3 characters
// that is not a generic launcher word (GENERIC_TOKENS), or that has no command, is not looked
// for; neither are remote servers (HTTP or SSE), which have no local process.
//
// Processes are read from /proc and signalled through process file descriptors, so a process
// id that was reused after the scan is never signalled.
//
// Threads: any thread but the event loop (it waits up to 2.5 s per process it stops).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::mcp_process_cleanup {

// Launchers and common words that say nothing about one particular server.
inline constexpr std::array<std::string_view, 12> GENERIC_TOKENS = {
    "", "bun", "mcp", "npm", "npx", "uvx", "node", "pnpm", "yarn", "python", "server", "python3"};

// Lower-cased, every run of characters other than a-z and 0-9 made one "-", no "-" at either
// end: "@Scope/Server_GitHub" -> "scope-server-github".
std::string _normalize(std::string_view text);

// The identifiers of a server (sorted, unique): the normal forms of its name, of the last
// component of its command, and of each argument that does not start with "-" (whole, its
// last path component, and for "@scope/pkg" the part after the first "/"); each also as
// "mcp-server-" + token (and "mcp-" + token for "server-..."); generic ones and those shorter
// than 3 characters left out. `config` may be null.
std::vector<std::string> _identifier_tokens(std::string_view name, const nlohmann::ordered_json* config);

// Whether `process_argv` is a run of the server whose command and arguments are
// `server_argv` (rules above). An empty `server_argv` matches nothing.
bool _matches_server_argv(const std::vector<std::string>& process_argv, const std::vector<std::string>& server_argv);

// Whether `process_argv` is the program of an `npx` server (`server_argv`) run from the npx
// cache folder after the launcher exited (rules above; reads that package's package.json).
bool _matches_npx_cache_run(const std::vector<std::string>& process_argv, const std::vector<std::string>& server_argv);

// Which processes the cleanup may consider, by the folders they work in.
struct CleanupScope {
  // Only processes working inside this folder (a project's own server was deleted).
  std::optional<std::filesystem::path> project_dir;
  // Never processes working inside these folders.
  std::vector<std::filesystem::path> excluded_dirs;
};

// Stops the processes of the deleted server `name` with configuration `config` (may be null).
// Never throws. The result is one of
//   {"attempted": false, "reason": "remote_mcp_server", "terminated": []}
//   {"attempted": false, "reason": "no_safe_identifier", "terminated": []}
//   {"attempted": false, "reason": "process_listing_unavailable", "terminated": []}
//   {"attempted": true, "identifiers": [...], "terminated": [{"pid", "cmdline"}], "errors": [...]}
// where "cmdline" is the process's arguments joined with blanks, cut to 500 characters, and
// an error reads "scan:" or "terminate:", the process id, ":" and the error's text.
nlohmann::ordered_json cleanup_stdio_mcp_processes(std::string_view name, const nlohmann::ordered_json* config,
                                                   const CleanupScope& scope = {});

}  // namespace quorvanel::mcp_process_cleanup
