// backend/http/headers.h: HTTP header fields, in order, names compared without regard to case.
//
// Threads: a plain value: one thread at a time per object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of `name`, or nullopt.
  std::optional<std::string> find(std::string_view name) const;
  // The first value of `name`, or `fallback`.
  std::string get(std::string_view name, std::string_view fallback = {}) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const;

  // Replaces every field of that name (keeping the position of the first one).
  void set(std::string name, std::string value);
  // Appends a field (for names that repeat, such as Set-Cookie).
  void add(std::string name, std::string value);
  void remove(std::string_view name);

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace quorvanel::http
