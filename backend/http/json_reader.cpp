/*
 * Parses a request body and walks it with one small reader per JSON value, each handing its value
 * to a callback that fills a typed target. The readers of one body share a single fault list and a
 * single location path, which grows and shrinks as the walk descends and returns. A value that
 * does not fit adds an entry and the walk goes on, so one answer can report several faults. Only
 * at the end of the walk does a non-empty list become a 422, whereas an empty or unparsable body
 * throws before any reader exists.
 */
#include "backend/http/json_reader.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/http/response.h"
#include "backend/utils/json_io.h"

namespace quorvanel::http {

using OrderedJson = nlohmann::ordered_json;

// The faults of one document and the location being read.
struct JsonReader::Faults {
  OrderedJson list = OrderedJson::array();
  OrderedJson loc = OrderedJson::array();

  // Copies both the location and the input, so an entry stays as recorded when the shared path
  // changes afterwards.
  void add(std::string_view type, const OrderedJson& at, std::string_view msg, const OrderedJson& input) {
    OrderedJson f = OrderedJson::object();
    f["type"] = type;
    f["loc"] = at;
    f["msg"] = msg;
    f["input"] = input;
    list.push_back(std::move(f));
  }
};

namespace {

// Adds one step to the location for a scope.
class LocStep {
 public:
  LocStep(OrderedJson& loc, OrderedJson step) : loc_(loc) { loc_.push_back(std::move(step)); }
  // Runs on early returns and exceptions too, so the path is back at the parent's location before
  // a sibling is read.
  ~LocStep() { loc_.erase(loc_.size() - 1); }
  LocStep(const LocStep&) = delete;
  LocStep& operator=(const LocStep&) = delete;

 private:
  OrderedJson& loc_;
};

// The parser's reason without its exception prefix ("[json.exception.parse_error.101] ").
std::string parse_reason(const nlohmann::json::parse_error& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

[[noreturn]] void throw_validation(const OrderedJson& faults) { throw HttpError::with_ordered_json(422, faults); }

}  // namespace

void JsonReader::read_body(std::string_view body, const std::function<void(JsonReader&)>& read_value) {
  Faults faults;
  faults.loc.push_back("body");
  if (body.empty()) {
    faults.add("missing", faults.loc, "Field required", nullptr);
    throw_validation(faults.list);
  }
  OrderedJson doc;
  try {
    doc = parse_ordered_json_or_throw(body, kMaxJsonDepth);
  } catch (const nlohmann::json::parse_error& e) {
    OrderedJson f = OrderedJson::object();
    f["type"] = "json_invalid";
    // The parser counts bytes from 1 and the location from 0: byte 5 becomes 4. Zero stays zero,
    // as the unsigned subtraction would wrap.
    f["loc"] = OrderedJson::array({"body", e.byte > 0 ? e.byte - 1 : 0});
    f["msg"] = "JSON decode error";
    f["input"] = OrderedJson::object();
    f["ctx"] = {{"error", parse_reason(e)}};
    throw_validation(OrderedJson::array({std::move(f)}));
  }
  // The reader keeps pointers to these two locals, so the callback must not hold on to it.
  JsonReader reader(doc, faults);
  read_value(reader);
  if (!faults.list.empty()) throw_validation(faults.list);
}

void JsonReader::field(std::string_view key, bool required, const std::function<void(JsonReader&)>& read_value) {
  if (!expect_object()) return;
  auto it = value_->find(std::string(key));
  // Pushed before the presence check so that a missing key is itself named in the location, as in
  // ["body", "name"]. The entry's input is then the enclosing object.
  LocStep step(faults_->loc, std::string(key));
  if (it == value_->end()) {
    if (required) faults_->add("missing", faults_->loc, "Field required", *value_);
    return;
  }
  JsonReader r(*it, *faults_);
  read_value(r);
}

void JsonReader::each(const std::function<void(JsonReader&)>& read_element) {
  if (!value_->is_array()) return fault("list_type", "Input should be a valid list");
  for (size_t i = 0; i < value_->size(); ++i) {
    LocStep step(faults_->loc, i);
    JsonReader r((*value_)[i], *faults_);
    read_element(r);
  }
}

bool JsonReader::expect_object() {
  if (value_->is_object()) return true;
  // The flag belongs to this reader, so three fields asked of one string value give one entry,
  // while another bad value still reports its own.
  if (std::exchange(object_fault_reported_, true)) return false;  // once for all its fields
  fault("model_attributes_type", "Input should be a valid dictionary or object to extract fields from");
  return false;
}

bool JsonReader::is_null() const { return value_->is_null(); }

bool JsonReader::has(std::string_view key) const { return value_->is_object() && value_->contains(std::string(key)); }

// Does not stop the read or look for earlier faults, so a key that already failed its type check
// gets a second entry.
void JsonReader::invalid(std::string_view key, std::string_view type, std::string_view msg) {
  LocStep step(faults_->loc, std::string(key));
  OrderedJson input;
  if (value_->is_object()) {
    if (auto it = value_->find(std::string(key)); it != value_->end()) input = *it;
  }
  faults_->add(type, faults_->loc, msg, input);
}

void JsonReader::fault(std::string_view type, std::string_view msg) { faults_->add(type, faults_->loc, msg, *value_); }

void JsonReader::read(std::string& out) {
  if (!value_->is_string()) return fault("string_type", "Input should be a valid string");
  out = value_->get<std::string>();
}

void JsonReader::read(bool& out) {
  if (!value_->is_boolean()) return fault("bool_type", "Input should be a valid boolean");
  out = value_->get<bool>();
}

void JsonReader::read(double& out) {
  if (!value_->is_number()) return fault("float_type", "Input should be a valid number");
  out = value_->get<double>();
}

// Converting to plain json sorts object keys; the ordered overload keeps them as sent.
void JsonReader::read(nlohmann::json& out) { out = *value_; }

void JsonReader::read(nlohmann::ordered_json& out) { out = *value_; }

bool JsonReader::read_integer(int64_t& out, int64_t lo, int64_t hi) {
  constexpr std::string_view kNotInteger = "Input should be a valid integer";
  // Must come before the signed test, which also accepts unsigned values: 2^63 read as int64_t
  // would turn negative. No check against lo is needed, since lo is never above zero.
  if (value_->is_number_unsigned()) {
    auto v = value_->get<uint64_t>();
    if (v > static_cast<uint64_t>(hi)) {
      fault("int_type", kNotInteger);
      return false;
    }
    out = static_cast<int64_t>(v);
    return true;
  }
  if (value_->is_number_integer()) {
    auto v = value_->get<int64_t>();
    if (v < lo || v > hi) {
      fault("int_type", kNotInteger);
      return false;
    }
    out = v;
    return true;
  }
  if (value_->is_number_float()) {
    double d = value_->get<double>();
    if (std::isfinite(d) && d != std::trunc(d)) {
      fault("int_from_float", "Input should be a valid integer, got a number with a fractional part");
      return false;
    }
    // Whole numbers within the range (2^63 itself is not an int64).
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // The 2^63 test guards the cast, which is undefined for doubles outside int64_t. The upper
    // limit is compared as an integer because the largest int64_t rounds up to 2^63 as a double.
    // For an int8_t field, 3.0 passes and 300.0 faults.
    if (!std::isfinite(d) || d < static_cast<double>(lo) || d >= kTwoTo63 || static_cast<int64_t>(d) > hi) {
      fault("int_type", kNotInteger);
      return false;
    }
    out = static_cast<int64_t>(d);
    return true;
  }
  fault("int_type", kNotInteger);
  return false;
}

}  // namespace quorvanel::http
