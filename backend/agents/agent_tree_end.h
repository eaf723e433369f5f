// backend/agents/agent_tree_end.h: the end of an agent child with everything it started.
//
// An agent tool starts commands of its own (a shell tool, a language server, a test run), and
// some of them leave the tool's session and process group (the claude tool starts its shell
// tool in a session of its own). Ending the tool's group alone misses those, and SIGKILL gives
// the tool no chance to end its commands itself. An end here therefore
//   - finds the tool's descendants through /proc before any signal (once the tool has gone
//     they are no longer its descendants) and lists the groups of those that left its group
//     in `agent_processes.json` (as children of `tool`), so that the backend's watcher or a
//     later start ends them should this process die meanwhile;
//   - sends SIGTERM to the tool's group and to each of those groups;
//   - looks again for new descendants while the tool runs, and after `grace` sends SIGKILL to
//     every group of the tree that still has a live member, then drops its entries.
// Every group reached so lies in the tool's own session or in one a descendant made, so none
// of it is another program's.
//
//   end_agent_tree(child, "claude");        // returns at once, the end goes on meanwhile
//   wait_agent_tree_ends(seconds(3));       // shutdown: the ends in flight are over
//
// The ends run side by side on one thread of this module; the call itself only hands the child
// over, so it may come from the event loop. The caller still reaps its child as before (the
// module polls it too, ChildProcess allows that).
//
// Threads: any.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "backend/utils/child_process.h"

namespace quorvanel {

// Between SIGTERM and SIGKILL of an agent's tree.
inline constexpr std::chrono::milliseconds AGENT_TREE_GRACE{2000};
// How long the module watches a tree after its SIGKILL before it gives up (logged).
inline constexpr std::chrono::milliseconds AGENT_TREE_KILL_WAIT{3000};

// Starts the end of the child's tree (nothing for no child). A child that has ended already
// has only its group's leftovers ended. `grace` is capped at AGENT_TREE_GRACE.
void end_agent_tree(const std::shared_ptr<ChildProcess>& child, std::string_view tool,
                    std::chrono::milliseconds grace = AGENT_TREE_GRACE);

// The end of a child the caller owns (not shared): started as end_agent_tree does, then waited
// for until the tree has ended (or `limit` has passed; false then). The child must outlive
// the call; it is reaped when it ends meanwhile.
bool end_agent_tree_and_wait(ChildProcess& child, std::string_view tool,
                             std::chrono::milliseconds grace = AGENT_TREE_GRACE,
                             std::chrono::milliseconds limit = AGENT_TREE_GRACE + AGENT_TREE_KILL_WAIT);

// Waits until no end is in flight or `limit` has passed; false on the time-out.
bool wait_agent_tree_ends(std::chrono::milliseconds limit);

// The live descendants of the processes `roots`, as /proc shows them now (the roots
// themselves left out), at most `limit` of them.
std::vector<ProcessStat> live_descendants(const std::vector<int>& roots, size_t limit = 4096);

}  // namespace quorvanel
