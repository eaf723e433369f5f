#include "backend/utils/atomic_json.h"

#include <nlohmann/json.hpp>

#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"

namespace quorvanel {
namespace {

template <class J>
std::string render(const J& value, int indent) {
  if (indent == 2) return dump_pretty(value);
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void atomic_write_json(const std::filesystem::path& path, const nlohmann::json& value, int indent) {
  write_file_atomic(path, render(value, indent), {.mode = 0600});
}

void atomic_write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value, int indent) {
  write_file_atomic(path, render(value, indent), {.mode = 0600});
}

}  // namespace quorvanel
