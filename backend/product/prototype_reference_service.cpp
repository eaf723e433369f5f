/*
 * Turns one HTML or Markdown prototype of a project into a package folder of spec texts, design
 * context, screenshots and a manifest. export_reference_package drives it all under a lock: it
 * resolves the source inside the project root, parses it into a PrototypePage, writes the specs,
 * runs the screenshot script and writes the manifest last. HTML is parsed by gumbo, and its tree
 * is replayed as start, text and end events into a collector that fills the page. A failed
 * screenshot does not fail the export; it becomes a warning and a text file in the package.
 */
#include "backend/product/prototype_reference_service.h"

#include <gumbo.h>
#include <signal.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/http/task.h"
#include "backend/product/design_context_service.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/utils/atomic_json.h"
#include "backend/utils/child_process.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using PrClock = std::chrono::steady_clock;

// Both parsers stop at this many texts, of which the page spec prints the first kPageSpecTexts.
constexpr size_t kMaxVisibleTexts = 30;
constexpr size_t kPageSpecTexts = 12;
// A prototype is one page: a larger source is read this far.
constexpr size_t kSourceMaxBytes = 16 << 20;
// What is kept of the screenshot script's output: the end of standard output (its JSON
// comes last) and of standard error, and the longest line taken whole.
constexpr size_t kShotStdoutMaxBytes = 1 << 20;
constexpr size_t kShotStderrMaxBytes = 64 << 10;
// A much longer line would otherwise have to be buffered whole before the tail could drop it.
constexpr size_t kShotMaxLineBytes = 64 << 10;
// Each read waits at most this long, so a silent stream can't keep the loop from the other stream,
// the exit check or the drain limit.
constexpr std::chrono::milliseconds kShotPollSlice{50};
// Once the script has ended (and its group was killed), how long output that a process
// outside its group still holds open is waited for.
constexpr std::chrono::milliseconds kShotDrainAfterExit{2000};
// The export lock is waited for as long as another export may take.
constexpr std::chrono::milliseconds kExportLockSlack{60000};

// Names for the manifest's file list. The export writes these five under its own literals, so a
// spec that is added or renamed has to change in both places.
const char* const kSpecFiles[] = {"page.spec.md", "interaction.spec.md", "state.spec.md", "design-tokens.md",
                                  "design-context.json"};

const NamedLogger prototype_reference_log{"prototype_reference"};

bool prototype_is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Compares bytes as they are, so a caller that wants to ignore case lowers the text first and
// passes lower-case words.
bool prototype_contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// The trimmed text of the last lines kept within a byte budget (older lines dropped first).
class PrototypeOutputTail {
 public:
  explicit PrototypeOutputTail(size_t max_bytes) : max_(max_bytes) {}
  void add(std::string line) {
    // The extra byte is the line break that text() adds, so bytes_ equals the length of what
    // text() returns.
    bytes_ += line.size() + 1;
    lines_.push_back(std::move(line));
    // With a budget of 10, "abcd" and "efgh" count 5 each and fit; adding "ij" makes 13, so "abcd"
    // goes and 8 remain.
    while (bytes_ > max_ && !lines_.empty()) {
      bytes_ -= lines_.front().size() + 1;
      lines_.pop_front();
    }
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  size_t max_;
  size_t bytes_ = 0;
  std::deque<std::string> lines_;
};

// ---- HTML -------------------------------------------------------------------------------

// The tokenizer's three events over a small state: the most recently opened tag, its
// attributes and the texts since it opened.
class PrototypeHtmlCollector {
 public:
  explicit PrototypeHtmlCollector(PrototypePage& page) : page_(page) {}

  void start(const std::string& tag, std::map<std::string, std::string> attrs) {
    // One tag is tracked, not a stack: opening a child replaces its parent's name, attributes and
    // texts.
    tag_ = tag;
    attrs_ = std::move(attrs);
    texts_.clear();
    // Inputs and forms are recorded when they open, since all that is wanted of them is in their
    // attributes and an input has no end tag to wait for.
    if (tag == "input") {
      page_.inputs.push_back({.type = attr_or("type", "text"),
                              .name = attr_or("name", ""),
                              .placeholder = attr_or("placeholder", ""),
                              .aria_label = attr_or("aria-label", "")});
    } else if (tag == "form") {
      page_.forms.push_back({.action = attr_or("action", ""), .method = attr_or("method", "get")});
    }
  }

  void text(std::string_view raw) {
    std::string t = collapse_whitespace(raw);
    if (t.empty()) return;
    // Gathered before the style and script test below, which guards the visible texts alone; end()
    // ignores what those tags gathered.
    if (tag_) texts_.push_back(t);
    if (tag_ && (*tag_ == "style" || *tag_ == "script" || *tag_ == "noscript")) return;
    std::string key = utf8_lower(t);
    // Texts differing in case alone count as one and the first spelling stays: "Save" followed by
    // "SAVE" leaves "Save". The order of the page is kept because the set serves just for the
    // lookup.
    if (seen_.insert(key).second) visible_.push_back(std::move(t));
  }

  void end(const std::string& tag) {
    // The pieces since the last opened tag are joined by single blanks; an element without text is
    // not recorded, so an icon-only link leaves no entry.
    std::string joined;
    for (const auto& t : texts_) {
      if (!joined.empty()) joined.push_back(' ');
      joined += t;
    }
    joined = trim(joined);
    if (!joined.empty()) {
      if (tag == "title") {
        // A later title with text replaces an earlier one.
        title_ = joined;
      } else if (tag == "h1" || tag == "h2" || tag == "h3") {
        page_.headings.push_back({.level = tag, .text = joined});
      } else if (tag == "a") {
        page_.links.push_back({.text = joined, .href = attr_or("href", "")});
      } else if (tag == "button") {
        page_.buttons.push_back(joined);
      }
    }
    // The state is cleared when the end tag matches the last tag opened; the end tag of an outer
    // element leaves it alone.
    if (tag_ && *tag_ == tag) {
      tag_.reset();
      attrs_.clear();
      texts_.clear();
    }
  }

  void finish(std::string_view fallback_title) {
    page_.title = title_.empty() ? std::string(fallback_title) : title_;
    // Cut after the whole page was collected, so repeated texts have not used up places in the
    // limit.
    if (visible_.size() > kMaxVisibleTexts) visible_.resize(kMaxVisibleTexts);
    // Moves the texts out of the collector, so finish is the last call made on it.
    page_.visible_text = std::move(visible_);
  }

 private:
  std::string attr_or(const std::string& name, const std::string& fallback) const {
    auto it = attrs_.find(name);
    // The fallback stands in for an absent attribute, not for an empty one: type="" stays empty
    // and does not become "text".
    return it == attrs_.end() ? fallback : it->second;
  }

  // Filled in place, so the page must outlive the collector.
  PrototypePage& page_;
  // Empty before the first tag and after a matching end tag; text arriving then can be visible
  // text but belongs to no element.
  std::optional<std::string> tag_;
  std::map<std::string, std::string> attrs_;
  std::vector<std::string> texts_;
  std::string title_;
  std::vector<std::string> visible_;
  std::set<std::string> seen_;
};

std::string prototype_tag_name(const GumboElement& el) {
  // Gumbo has a name for the tags it knows; the name of a custom element has to be cut out of the
  // source text.
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  if (piece.length == 0) piece = el.original_end_tag;
  if (piece.length == 0) return {};
  // Narrows the local copy of the piece to the bare name, so <My-Card class="x"> gives My-Card
  // and, lowered, my-card. The tree itself is not changed.
  gumbo_tag_from_original_text(&piece);
  return utf8_lower(std::string_view(piece.data, piece.length));
}

bool prototype_self_closing(const GumboElement& el) {
  std::string_view tag(el.original_tag.data ? el.original_tag.data : "", el.original_tag.length);
  // Looks at the tag as written, since the tree does not tell <a/> from <a>.
  return tag.size() >= 2 && tag.substr(tag.size() - 2) == "/>";
}

// Replays the parse tree as the tokens of the source: a start event for each tag written in
// the source (not those the parser implied), text events, and an end event where the
// source had an end tag (or the start tag closed itself). Iterative: nesting depth is the
// page's to choose.
void prototype_replay_tokens(const GumboNode* root, PrototypeHtmlCollector& collector) {
  // One open element of the walk: next_child is where to go on after a child's subtree is done,
  // and end_pending says whether an end event is owed when the children run out.
  struct Frame {
    const GumboNode* node;
    size_t next_child;
    std::string name;
    bool end_pending;
  };
  std::vector<Frame> stack;
  // Text is reported at once; an element reports its start and is pushed, so its children are
  // walked by the loop below. Comments and blank-only nodes are passed over.
  auto enter = [&](const GumboNode* node) {
    if (node->type == GUMBO_NODE_TEXT) {
      collector.text(node->v.text.text ? node->v.text.text : "");
      return;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
    const GumboElement& el = node->v.element;
    std::string name = prototype_tag_name(el);
    // A stray </p> makes the parser insert a paragraph that has no start tag in the source; it
    // must give an end event but no start event.
    const bool converted_end = (node->parse_flags & GUMBO_INSERTION_CONVERTED_FROM_END_TAG) != 0;
    bool end_pending = el.original_end_tag.length > 0 || converted_end;
    // Elements the parser implied, such as a tbody nobody wrote, have no original tag. They give
    // no start event but still get a frame, or their children would be lost.
    if (el.original_tag.length > 0 && !converted_end && !name.empty()) {
      std::map<std::string, std::string> attrs;
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        attrs.try_emplace(a->name ? a->name : "", a->value ? a->value : "");
      }
      collector.start(name, std::move(attrs));
      // The end event comes before the children here: the HTML parser ignores the slash on an
      // element such as <a/> and nests what follows inside it. Clearing end_pending prevents a
      // second end event.
      if (prototype_self_closing(el)) {
        collector.end(name);
        end_pending = false;
      }
    }
    const bool emit_end = end_pending && !name.empty();
    // emit_end is worked out before this line because the name is moved into the frame.
    stack.push_back({node, 0, std::move(name), emit_end});
  };
  if (root->type == GUMBO_NODE_DOCUMENT) {
    for (unsigned i = 0; i < root->v.document.children.length; ++i)
      enter(static_cast<const GumboNode*>(root->v.document.children.data[i]));
  }
  // Documents hold their top element; each element frame walks its children.
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector& children = f.node->v.element.children;
    if (f.next_child < children.length) {
      // next_child is advanced before enter runs, since enter may push a frame and reallocate the
      // stack, which leaves `f` dangling. Nothing may use `f` after the call.
      const auto* child = static_cast<const GumboNode*>(children.data[f.next_child++]);
      enter(child);
      continue;
    }
    const bool emit = f.end_pending;
    // The name is taken out before the pop destroys the frame holding it.
    const std::string name = std::move(f.name);
    stack.pop_back();
    if (emit) collector.end(name);
  }
}

// ---- the package files --------------------------------------------------------------------

std::string prototype_page_spec(const PrototypePage& page, const std::string& source_rel) {
  // Every list section below gets a placeholder line when it is empty, so a reader can tell "none
  // found" from a section left out.
  std::string s = "# 页面说明\n\n## 页面目标\n- 根据 `" + source_rel + "` 导出的原型页面，还原该页面的视觉和结构。\n";
  s += "\n## 页面结构\n";
  if (page.headings.empty()) s += "- 未检测到明确标题层级，请以截图为主。\n";
  for (const auto& h : page.headings) s += "- " + h.level + ": " + h.text + "\n";
  s += "\n## 主要文案\n";
  if (page.visible_text.empty()) s += "- 未检测到主要文案。\n";
  for (size_t i = 0; i < page.visible_text.size() && i < kPageSpecTexts; ++i) s += "- " + page.visible_text[i] + "\n";
  s += "\n## 还原约束\n- 以截图作为视觉目标。\n- 不复制原型 HTML 的 DOM 结构。\n";
  return s;
}

std::string prototype_interaction_spec(const PrototypePage& page) {
  // Gives an empty value a visible word, so the lines of the spec keep their shape.
  auto or_undeclared = [](const std::string& v) { return v.empty() ? std::string("未声明") : v; };
  std::string s = "# 交互说明\n\n## 按钮\n";
  if (page.buttons.empty()) s += "- 未检测到按钮。\n";
  for (const auto& b : page.buttons) s += "- `" + b + "`: 点击后按原型语义实现对应动作。\n";
  s += "\n## 链接\n";
  if (page.links.empty()) s += "- 未检测到链接。\n";
  for (const auto& l : page.links) s += "- `" + l.text + "` -> `" + or_undeclared(l.href) + "`\n";
  s += "\n## 表单字段\n";
  if (page.inputs.empty()) s += "- 未检测到表单字段。\n";
  for (const auto& in : page.inputs) {
    // The first that is not empty of placeholder, aria-label and the "undeclared" word: an input
    // with just aria-label="Search" is printed with placeholder=Search.
    const std::string hint = !in.placeholder.empty() ? in.placeholder : or_undeclared(in.aria_label);
    s += "- type=" + in.type + ", name=" + or_undeclared(in.name) + ", placeholder=" + hint + "\n";
  }
  s += "\n## 表单\n";
  if (page.forms.empty()) s += "- 未检测到 form。\n";
  for (const auto& f : page.forms) s += "- method=" + f.method + ", action=" + or_undeclared(f.action) + "\n";
  return s;
}

std::string prototype_state_spec(std::string_view source_text) {
  // The whole source is searched, not the visible text, so class names and scripts count too:
  // class="btn-danger" is enough to list the error state.
  const std::string lower = utf8_lower(source_text);
  std::string s = "# 状态说明\n\n- 默认态\n";
  if (prototype_contains_any(lower, {"loading", "加载", "spinner", "skeleton"})) s += "- 加载态\n";
  if (prototype_contains_any(lower, {"empty", "暂无", "空状态", "no data"})) s += "- 空态\n";
  if (prototype_contains_any(lower, {"error", "错误", "失败", "danger"})) s += "- 错误态\n";
  if (prototype_contains_any(lower, {"disabled", "禁用"})) s += "- 禁用态\n";
  s += "\n说明：只保留对代码还原有价值的状态；其他微交互以截图和交互说明为准。\n";
  return s;
}

std::string prototype_tokens_spec(const std::vector<std::string>& variables) {
  std::string s = "# 本页设计变量\n\n";
  if (variables.empty())
    s += "- 未在原型文件中检测到 CSS token。\n- 还原时优先使用项目现有 design-system/tokens.css 中的语义变量。\n";
  for (const auto& v : variables) s += "- `" + v + "`\n";
  s += "\n约束：只使用本页实际需要的 token，不把整套设计系统塞进上下文。\n";
  return s;
}

void prototype_write_text(const SystemPath& file, std::string_view text) {
  // Writable by the owner and readable by everyone.
  system_files::write(file, text, {.mode = 0644});
}

// ---- screenshots ------------------------------------------------------------------------

struct PrototypeShots {
  // Either this is set and `list` stays empty, or it is empty and `list` has at least one entry.
  std::optional<std::string> error;  // set when they failed
  ojson list = ojson::array();
};

// The script's list from its standard output: the whole output as JSON, else the stretch
// from the first "{" to a "}" that only blanks follow; entries without a file are skipped,
// and so are files that lead out of the package folder.
ojson prototype_parse_shot_list(const std::string& stdout_text, const fs::path& package_dir) {
  // Trimming is what lets the test for a final "}" below hold when the output ends in a line
  // break.
  const std::string out = trim(stdout_text);
  std::optional<ojson> value = parse_ordered_json(out);
  if (!value) {
    const size_t open = out.find('{');
    // For output such as a log line "ready" followed by {"screenshots": [...]}, the whole text
    // does not parse but the stretch from the brace does. A brace in an earlier log line makes
    // this parse fail as well, and the list stays empty.
    if (open != std::string::npos && !out.empty() && out.back() == '}')
      value = parse_ordered_json(std::string_view(out).substr(open));
  }
  ojson list = ojson::array();
  if (!value || !value->is_object() || !value->contains("screenshots") || !(*value)["screenshots"].is_array())
    return list;
  for (const auto& item : (*value)["screenshots"]) {
    if (!item.is_object()) continue;
    const std::string file = trim(text_field(item, "file"));
    if (file.empty()) continue;
    try {
      // Run for its exception alone; the entry keeps the name as the script gave it.
      safe_resolve(package_dir, file);
    } catch (const UnsafePathError&) {
      prototype_reference_log()->warn("screenshot entry outside the package skipped: {}", file);
      continue;
    }
    std::string state = trim(text_field(item, "state"));
    list.push_back(ojson{{"file", file},
                         {"state", state.empty() ? "state" : state},
                         {"description", trim(text_field(item, "description"))},
                         {"trigger", trim(text_field(item, "trigger"))}});
  }
  return list;
}

struct PrototypeShotRun {
  // False means the process could not be started, in which case the other fields keep their
  // defaults.
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the script to its end with its output kept bounded; the time-out terminates its whole
// group, and whatever of the group is left once it has ended is killed too.
PrototypeShotRun prototype_run_script(const std::vector<std::string>& argv, const fs::path& cwd) {
  const auto& options = process_object<PrototypeReferenceOptions>();
  PrototypeShotRun run;
  std::optional<ChildProcess> child;
  try {
    child.emplace(argv, ChildOptions{.env = current_environment(),
                                     .cwd = cwd,
                                     .stdout_mode = Stdio::kPipe,
                                     .stderr_mode = Stdio::kPipe,
                                     .timeout = options.screenshot_timeout,
                                     .kill_grace = options.kill_grace,
                                     .text = true,
                                     .max_line_bytes = kShotMaxLineBytes});
  } catch (const SpawnError& e) {
    prototype_reference_log()->warn("screenshot script not started: {}", e.what());
    return run;
  }
  run.started = true;
  PrototypeOutputTail out(kShotStdoutMaxBytes), err(kShotStderrMaxBytes);
  bool out_eof = false, err_eof = false, reads_ended = false;
  std::optional<PrClock::time_point> ended_at;
  auto drain = [&](ChildStream stream, PrototypeOutputTail& tail, bool& eof) {
    std::string line;
    // A bounded batch per turn, so a script that writes without pause on one stream can't starve
    // the other. A pipe left unread fills up and would block the script.
    for (int n = 0; n < 256; ++n) {
      ReadStatus st = child->read_line(stream, line, kShotPollSlice);
      if (st == ReadStatus::kEof) {
        eof = true;
        return;
      }
      if (st == ReadStatus::kTimeout) return;
      tail.add(std::move(line));
    }
  };
  // The loop ends on the end of both streams, not on the script's exit, so output written just
  // before the exit is still read.
  while (!out_eof || !err_eof) {
    if (!out_eof) drain(ChildStream::kStdout, out, out_eof);
    if (!err_eof) drain(ChildStream::kStderr, err, err_eof);
    if (!ended_at && child->poll()) {
      // A survivor of the group would hold the pipes open and keep the streams from reaching their
      // end.
      child->signal_group(SIGKILL);  // what the script left behind (a browser) goes with it
      ended_at = PrClock::now();
    }
    // Reached when a process outside the group still holds a pipe; ending the reads once is what
    // lets the loop finish then.
    if (ended_at && !reads_ended && PrClock::now() - *ended_at > kShotDrainAfterExit) {
      child->end_reads();
      reads_ended = true;
    }
  }
  run.exit_code = child->wait();
  run.timed_out = child->timed_out();
  // Needed when both streams closed before poll() saw the exit: the loop then ended without its
  // own kill.
  child->signal_group(SIGKILL);
  run.stdout_text = out.text();
  run.stderr_text = err.text();
  return run;
}

PrototypeShots prototype_take_screenshots(const fs::path& source, const SystemPath& package) {
  PrototypeShots shots;
  const std::string suffix = to_lower(source.extension().string());
  if (suffix != ".html" && suffix != ".htm") {
    // A Markdown source takes this path on every export, so its package carries the error text in
    // place of pictures.
    shots.error = "非 HTML 原型暂不截图，仅导出 spec。";
    return shots;
  }
  const fs::path script = resolve_resource_dir({"frontend", "scripts", "capture-prototype-screenshot.mjs"});
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) {
    shots.error = "截图脚本不存在: " + to_valid_utf8(script.string());
    return shots;
  }
  const fs::path package_dir = package.resolved();  // the script's output folder
  // The script sits in frontend/scripts, so two steps up from its path makes frontend the working
  // directory.
  PrototypeShotRun run = prototype_run_script({"node", script.string(), source.string(), package_dir.string(), "--multi"},
                                              script.parent_path().parent_path());
  if (!run.started) {
    shots.error = "未找到 node，无法执行 Playwright 截图。";
    return shots;
  }
  // Tested before the exit code, so a run ended by the time-out is reported as one and not by
  // whatever its exit left behind.
  if (run.timed_out) {
    shots.error = "Playwright 截图超时。";
    prototype_reference_log()->warn("prototype screenshot failed: {}", *shots.error);
    return shots;
  }
  if (run.exit_code != 0) {
    // The first of standard error, standard output and a fixed text that is not blank, so the
    // error is not empty.
    std::string error = trim(run.stderr_text);
    if (error.empty()) error = trim(run.stdout_text);
    if (error.empty()) error = "Playwright 截图失败";
    prototype_reference_log()->warn("prototype screenshot failed: {}", error);
    shots.error = error;
    return shots;
  }
  ojson list = prototype_parse_shot_list(run.stdout_text, package_dir);
  // The script's main shot, read back through the layer: a link it left there is not followed out.
  const SystemPath main = package.child("screenshots/01-main.png");
  // The main picture decides over success, whatever the list says: an exit code of 0 without this
  // file is still a failure.
  if (!system_files::is_regular_file(main)) {
    shots.error = "主截图未生成。";
    return shots;
  }
  // Copied to a fixed name at the top of the package, which is the name the manifest gives as
  // primary_screenshot.
  system_files::copy_file_in(main.resolved(), package.child("screenshot.png"), {.mode = 0644});
  // The picture exists though no usable list came with it, so one entry is made up for it.
  if (list.empty())
    list.push_back(ojson{{"file", "screenshots/01-main.png"},
                         {"state", "main"},
                         {"description", "默认主页面"},
                         {"trigger", "initial_load"}});
  shots.list = std::move(list);
  return shots;
}

// Reads object[key][inner] as text and answers an empty string when the outer value is no object
// or lacks the key.
std::string prototype_string_at(const ojson& object, std::string_view key, std::string_view inner) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  if (it == object.end()) return {};
  return text_field(*it, inner);
}

}  // namespace

std::string prototype_slug(std::string_view file_name) {
  std::string stem = fs::path(std::string(file_name)).stem().string();
  std::u32string in = utf8_decode(stem), out;
  bool pending = false;
  for (char32_t c : in) {
    // Kept are ASCII letters and digits, the characters U+4E00 to U+9FFF, "_" and "-". Slashes and
    // dots are not, so the slug is a single folder name.
    const bool keep = prototype_is_ascii_alnum(c) || (c >= 0x4e00 && c <= 0x9fff) || c == '_' || c == '-';
    if (keep) {
      // A run of dropped characters becomes one "-", written when the next kept one arrives:
      // "Login Page (v2).html" goes from the stem through "Login-Page-v2-" to "login-page-v2"
      // after the trimming below.
      if (pending) out.push_back('-');
      pending = false;
      out.push_back(c);
    } else {
      pending = true;
    }
  }
  if (pending) out.push_back('-');
  size_t b = out.find_first_not_of(U'-');
  // Nothing but dashes, or nothing at all, is left of a name such as "!!!.html".
  if (b == std::u32string::npos) return "prototype";
  size_t e = out.find_last_not_of(U'-');
  std::string slug = to_lower(utf8_encode(out.substr(b, e - b + 1)));
  return slug.empty() ? "prototype" : slug;
}

PrototypePage parse_prototype_html(std::string_view html, std::string_view fallback_title) {
  PrototypePage page;
  PrototypeHtmlCollector collector(page);
  GumboOptions options = kGumboDefaultOptions;
  // Parse errors are not read here, so gumbo is told to keep none.
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output) {
    // The tree's original tags point into `html`, and its other strings belong to `output`, so the
    // replay must be over before the tree is destroyed; the collector copies what it keeps.
    prototype_replay_tokens(output->document, collector);
    gumbo_destroy_output(&options, output);
  }
  // Runs even without a parse result, so the page still gets the fallback title.
  collector.finish(fallback_title);
  return page;
}

PrototypePage parse_prototype_markdown(std::string_view markdown, std::string_view fallback_title) {
  PrototypePage page;
  size_t start = 0;
  // "<=" takes in the last line when no line break follows it; start then becomes size + 1 and the
  // loop ends.
  while (start <= markdown.size()) {
    size_t end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    const std::string line = trim(markdown.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    // Lines are kept with their Markdown marks and, unlike the HTML texts, with repeats. Headings
    // are still collected once this limit is reached.
    if (page.visible_text.size() < kMaxVisibleTexts) page.visible_text.push_back(line);
    size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    // "## Plan" gives an h2 "Plan"; "#### Plan" is too deep, "###" has no text, and "#tag" fails
    // the blank test below.
    if (hashes < 1 || hashes > 3 || hashes >= line.size()) continue;
    if (line[hashes] != ' ' && line[hashes] != '\t') continue;
    const std::string text = trim(std::string_view(line).substr(hashes));
    if (!text.empty()) page.headings.push_back({.level = "h" + std::to_string(hashes), .text = text});
  }
  // The first heading is the title whatever its level.
  page.title = page.headings.empty() ? std::string(fallback_title) : page.headings.front().text;
  return page;
}

std::vector<std::string> prototype_design_variables(std::string_view text) {
  // A set, so the names come out sorted and without repeats; the export's binary search relies on
  // that order.
  std::set<std::string> names;
  for (size_t at = text.find("var(--"); at != std::string_view::npos; at = text.find("var(--", at + 1)) {
    // b is the first dash and e starts behind both: "var(--accent, red)" found at 0 gives b = 4,
    // and e stops at the comma, so "--accent" is stored. "var(--)" leaves e at b + 2 and stores
    // nothing.
    size_t b = at + 4, e = b + 2;
    while (e < text.size() && (prototype_is_ascii_alnum(static_cast<unsigned char>(text[e])) || text[e] == '_' ||
                               text[e] == '-'))
      ++e;
    if (e > b + 2) names.insert(std::string(text.substr(b, e - b)));
  }
  return {names.begin(), names.end()};
}

ojson export_reference_package(std::string_view project_id, std::string_view source_path, bool force) {
  if (http::on_loop_thread())
    throw std::logic_error("export_reference_package blocks for up to the screenshot time-out: run it on the worker pool");
  fs::path root;
  try {
    root = get_project_root(project_id);
  } catch (const DesignContextError& e) {
    // Turned into this service's own error type, so callers have one type to catch for a refused
    // export.
    throw PrototypeReferenceError(e.what());
  }

  // The source: trimmed, leading slashes dropped, resolved (links followed) inside the root.
  std::string relative = trim(source_path);
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  fs::path source;
  try {
    source = safe_resolve(root, relative);
  } catch (const UnsafePathError&) {
    throw PrototypeReferenceError("非法路径");
  }
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) throw PrototypeReferenceError("原型文件不存在");
  const std::string suffix = to_lower(source.extension().string());
  if (std::none_of(std::begin(PROTOTYPE_SOURCE_SUFFIXES), std::end(PROTOTYPE_SOURCE_SUFFIXES),
                   [&](const char* s) { return suffix == s; }))
    throw PrototypeReferenceError("仅支持 HTML / Markdown 原型导出 reference 包");
  // The source was resolved with links followed, and lexically_relative compares the path texts
  // alone. A root reached through a link would otherwise give a path full of "..".
  root = fs::canonical(root);
  // File names may hold any bytes; the texts made of them are UTF-8.
  const std::string source_rel = to_valid_utf8(source.lexically_relative(root).generic_string());
  const std::string slug = prototype_slug(source.filename().string());
  const std::string stem = to_valid_utf8(source.stem().string());

  // One export of a project at a time: they share the packages folder.
  const SystemPath references = SystemPath::data(root, "product/prototype-reference");
  // Done before the lock is requested, so the folder around the packages exists by then.
  system_files::create_directories(references.parent());
  const auto& options = process_object<PrototypeReferenceOptions>();
  // Held to the end of the function, screenshots included, and taken before the removal below, so
  // a forced export can't delete a package while another export is writing it.
  auto lock = system_files::lock(references, options.screenshot_timeout + options.kill_grace + kExportLockSlack);
  // Removes the packages of the whole project, not just the one about to be written.
  if (force) system_files::remove_all(references);
  const SystemPath package = references.child(slug);
  system_files::create_directories(package);
  const std::string reference_rel = to_valid_utf8(package.relative());

  // The byte limit can cut a character in two, so the text is made valid after the cut. A failed
  // read counts as an empty page.
  const std::string text = to_valid_utf8(read_file_prefix(source, kSourceMaxBytes).value_or(""));
  const bool html = suffix == ".html" || suffix == ".htm";
  const PrototypePage page = html ? parse_prototype_html(text, stem) : parse_prototype_markdown(text, stem);
  const std::vector<std::string> variables = prototype_design_variables(text);

  ReferenceDesignContext design = prepare_reference_design_context(project_id, source_rel);
  std::vector<std::string> warnings = design.warnings;
  std::set<std::string> contract_vars;
  if (design.context.contains("visual_contract") && design.context["visual_contract"].is_object()) {
    for (const auto& [key, value] : design.context["visual_contract"].items()) {
      // Strings directly under visual_contract are searched; nested objects and arrays are passed
      // over.
      if (!value.is_string()) continue;
      for (auto& v : prototype_design_variables(value.get<std::string>())) contract_vars.insert(v);
    }
  }
  std::string missing;
  for (const auto& v : contract_vars) {
    // If the contract uses --accent and --bg and the prototype just --bg, `missing` ends as
    // "--accent".
    if (std::binary_search(variables.begin(), variables.end(), v)) continue;
    if (!missing.empty()) missing += ", ";
    missing += v;
  }
  if (!missing.empty())
    warnings.push_back("design-context 中的部分 token 未在原型中检测到，reference 以截图和实际提取 token 为准: " + missing);

  prototype_write_text(package.child("page.spec.md"), prototype_page_spec(page, source_rel));
  prototype_write_text(package.child("interaction.spec.md"), prototype_interaction_spec(page));
  prototype_write_text(package.child("state.spec.md"), prototype_state_spec(text));
  prototype_write_text(package.child("design-tokens.md"), prototype_tokens_spec(variables));
  system_files::write_json(package.child("design-context.json"), design.context);

  PrototypeShots shots = prototype_take_screenshots(source, package);
  ojson files = ojson::array();
  if (shots.error) {
    // The same text goes to the caller as a warning and into the package as a file.
    warnings.push_back(*shots.error);
    prototype_write_text(package.child("screenshot-error.txt"), *shots.error);
    for (const char* f : kSpecFiles) files.push_back(f);
    files.push_back("screenshot-error.txt");
    shots.list = ojson::array();
  } else {
    files.push_back("screenshot.png");
    // at() can't fail here: both places that build an entry set "file".
    for (const auto& s : shots.list) files.push_back(s.at("file"));
    for (const char* f : kSpecFiles) files.push_back(f);
  }

  const ojson& ctx = design.context;
  std::string engine = prototype_string_at(ctx, "design_source", "prototype_engine");
  ojson override_obj = ojson::object();
  if (ctx.is_object() && ctx.contains("user_style_override") && ctx["user_style_override"].is_object())
    override_obj = ctx["user_style_override"];
  // Keys are stored in the order they are assigned, so this sequence is the layout of the written
  // file.
  ojson manifest;
  manifest["page_id"] = slug;
  manifest["title"] = page.title.empty() ? stem : page.title;
  manifest["version"] = "v1";
  manifest["current"] = true;
  manifest["updated_at"] = local_isoformat();
  manifest["source_path"] = source_rel;
  manifest["prototype_engine"] = engine.empty() ? "unknown" : engine;
  manifest["design_context"] = "design-context.json";
  manifest["design_source"] = prototype_string_at(ctx, "design_source", "design_md");
  manifest["design_override"] = std::move(override_obj);
  manifest["primary_screenshot"] = shots.error ? "" : "screenshot.png";
  manifest["screenshots"] = shots.list;
  manifest["files"] = files;
  manifest["warnings"] = warnings;
  // Written after the files it lists, so this manifest does not name a file that is still to come.
  system_files::write_json(package.child("manifest.json"), manifest);

  ojson result_files = ojson::array();
  // The manifest holds names relative to the package; the answer prefixes them with the package's
  // own path and adds the manifest, which does not list itself.
  for (const auto& f : files) result_files.push_back(reference_rel + "/" + f.get<std::string>());
  result_files.push_back(reference_rel + "/manifest.json");
  // Success is true even when the screenshots failed, which shows in the warnings; a refused
  // source leaves by exception instead.
  return ojson{{"success", true}, {"reference_path", reference_rel}, {"files", result_files}, {"warnings", warnings}};
}

}  // namespace quorvanel
