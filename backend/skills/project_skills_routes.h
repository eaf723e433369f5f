// backend/skills/project_skills_routes.h: the skills of one project under
// /api/projects/{project_id}/skills.
//
// A project's own skills live in its neutral agent store (.kelvory/agent/skills); the workspace
// sync renders them into the agent tools' skill folders. The routes list them with their update
// state against the source each was copied from, copy built-in, global or plugin skills into the
// project ("sync"), refresh one from its recorded source, and read, write, import, export,
// delete and AI-create project skills:
//
//   GET    ...                            {project_skills, global_skills}
//   POST   .../sync                       {skills: [names], overwrite}
//   POST   .../{skill_name}/sync-source   refresh from the recorded source
//   GET    .../{skill_name}               {name, content}
//   POST   .../create                     an agent writes a new project skill (a background task)
//   POST   .../import                     a zip archive (field "file", ?force)
//   POST   .../import-dir                 the files of one folder (fields "files", ?skill_name, ?force)
//   POST   .../{skill_name}               writes SKILL.md
//   GET    .../create/{task_id}           a creation task's record (any project id)
//   DELETE .../{skill_name}
//   GET    .../{skill_name}/export        a zip download
//
// Every change ends with the same tail: the skill's front matter, its update metadata, the
// enabled-skills list, a commit in the project folder naming only the skill's paths (its folder
// in the store, enabled-skills.json and skills-meta.json) and a render of the skills of every
// active agent tool (a failure there is logged and ignored). Imports, syncs and refreshes are
// staged as the global routes stage them (skills_routes.h); guards as there: read for the
// router, operate for changes, dangerous for the imports and the creation.
//
// Threads: the main thread builds the router; the handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router project_skills_routes();

}  // namespace quorvanel
