// backend/http/json_reader.h: typed JSON request bodies (implemented in json_reader.cpp).
//
// A body type names its fields in a member `void read(http::JsonReader& r)`, and a handler
// takes it with `req.json_as<T>()`:
//
//   struct CreateWidget {
//     std::string name;                      // required
//     int count = 1;                         // optional: keeps its default when absent
//     std::optional<std::string> note;       // optional, null allowed
//     std::vector<Part> parts;               // Part has a read() of its own
//     void read(http::JsonReader& r) {
//       r.required("name", name);
//       r.optional("count", count);
//       r.optional("note", note);
//       r.required("parts", parts);
//     }
//   };
//
// Every field that does not fit is collected, then the request is answered 422 with the
// validation answer {"detail": [{"type", "loc", "msg", "input"}, ...]}, one entry per fault in
// the order read, `loc` the path from "body" ("body", "parts", 0, "name"). Types are strict:
// a string never stands for a number or a boolean, nor a number for a boolean; a whole number
// written with a fraction (3.0) is an integer, 2.5 is not. Keys the type does not read are
// ignored.
//
// The faults (type: msg):
//   an empty body, a required key missing   missing: Field required
//   a body that is not JSON                 json_invalid: JSON decode error (loc "body" and the
//                                           byte offset, the parser's reason in ctx.error);
//                                           also a body nested deeper than kMaxJsonDepth (512)
//                                           levels, at the bracket that goes too deep
//   not a string, boolean, list             string_type, bool_type, list_type:
//                                           Input should be a valid string / boolean / list
//   not an integer in the field's range     int_type: Input should be a valid integer
//   a number with a fractional part         int_from_float: Input should be a valid integer,
//                                           got a number with a fractional part
//   not a number                            float_type: Input should be a valid number
//   not an object, for a type with read()   model_attributes_type: Input should be a valid
//                                           dictionary or object to extract fields from
//   the type's own rule (invalid())         the type and msg it gives
//
// Supported field types: std::string, bool, integers, double, nlohmann::json and ordered_json
// (any value), std::optional<T> (null allowed), std::vector<T>, and types with a read().
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel::http {

class JsonReader;

template <class T>
concept JsonRecord = requires(T& t, JsonReader& r) { t.read(r); };

// Stands at one JSON value of a document being read and collects the document's faults.
// Lives only inside a read (json_as, read_body); not thread-safe.
class JsonReader {
 public:
  // Reads the JSON text `body` with `read_value`, faults located from "body". Throws
  // HttpError 422 with the validation answer when the body is empty or not JSON, or when
  // `read_value` found any fault.
  static void read_body(std::string_view body, const std::function<void(JsonReader&)>& read_value);

  // A field that must be present (null is a value: it fits std::optional and JSON fields).
  template <class T>
  void required(std::string_view key, T& out) {
    field(key, true, [&out](JsonReader& r) { r.read(out); });
  }
  // A field that may be absent: `out` keeps its value then. Null resets a std::optional and
  // is a fault for the other types.
  template <class T>
  void optional(std::string_view key, T& out) {
    field(key, false, [&out](JsonReader& r) { r.read(out); });
  }
  // Records a fault of the type's own rules (a value outside an enumeration, a range) at the
  // field `key`, with the field's value (null when absent) as its input.
  void invalid(std::string_view key, std::string_view type, std::string_view msg);
  // True when the value here is an object holding `key`.
  bool has(std::string_view key) const;

  // Reading the value this reader stands at (what required() and optional() call).
  void read(std::string& out);
  void read(bool& out);
  void read(double& out);
  void read(nlohmann::json& out);
  void read(nlohmann::ordered_json& out);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void read(I& out) {
    constexpr int64_t lo = static_cast<int64_t>(std::numeric_limits<I>::min());
    constexpr int64_t hi = std::numeric_limits<I>::max() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                               ? std::numeric_limits<int64_t>::max()
                               : static_cast<int64_t>(std::numeric_limits<I>::max());
    int64_t v = 0;
    if (read_integer(v, lo, hi)) out = static_cast<I>(v);
  }
  template <class T>
  void read(std::optional<T>& out) {
    if (is_null()) {
      out.reset();
      return;
    }
    out.emplace();
    read(*out);
  }
  template <class T>
  void read(std::vector<T>& out) {
    out.clear();
    each([&out](JsonReader& r) {
      out.emplace_back();
      r.read(out.back());
    });
  }
  template <JsonRecord T>
  void read(T& out) {
    if (expect_object()) out.read(*this);
  }

 private:
  struct Faults;
  JsonReader(const nlohmann::ordered_json& value, Faults& faults) : value_(&value), faults_(&faults) {}

  void field(std::string_view key, bool required, const std::function<void(JsonReader&)>& read_value);
  void each(const std::function<void(JsonReader&)>& read_element);
  bool expect_object();
  bool is_null() const;
  bool read_integer(int64_t& out, int64_t lo, int64_t hi);
  void fault(std::string_view type, std::string_view msg);

  const nlohmann::ordered_json* value_;
  Faults* faults_;
  bool object_fault_reported_ = false;
};

}  // namespace quorvanel::http
