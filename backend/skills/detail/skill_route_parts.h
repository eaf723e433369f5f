// backend/skills/detail/skill_route_parts.h: what the global and the project skills
// routes share: the bodies of a skill's update and AI creation, and the answer for a missing
// skill.
//
// Threads: any thread.
#pragma once

#include <string>

#include "backend/http/json_reader.h"

namespace quorvanel::detail {

struct SkillUpdateBody {
  std::string content;
  void read(http::JsonReader& r) { r.required("content", content); }
};

struct SkillCreateBody {
  std::string name;
  std::string prompt;
  void read(http::JsonReader& r) {
    r.required("name", name);
    r.required("prompt", prompt);
  }
};

inline std::string skill_missing_text(const std::string& name) { return "Skill " + name + " 不存在"; }

}  // namespace quorvanel::detail
