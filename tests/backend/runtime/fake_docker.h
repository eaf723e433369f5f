// tests/backend/runtime/fake_docker.h: a fake docker program on an injected search path, for
// the Compose runtime, the Docker session and preflight. It answers `info` as a running daemon
// (a stopped one while the state file `down` exists), `--version` as an installed client,
// `compose config` as a client without compose v2 does (while the state file `compose_v2`
// exists, as compose v2 does: a file holding "BROKEN" is a syntax error, else `config` prints
// the file and `config --quiet` nothing), `image inspect` from the state file `images`, and
// `up` puts the state file `ps.after_up` (when there is one) in place of `ps.out`, and it
// records every call, the project's `.env` at each `up`, and the `ps` calls. `images` prints
// the state file `images.list` (after 2 s while `images.slow` exists); `build` waits while the state file `build.hold` exists (its pid in `build.pid`), and
// `stop` hangs while `stop.hold` exists (its pid in `stop.pid`, a child's in `stop.child`).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "backend/runtime/compose_runtime.h"
#include "backend/runtime/docker_lookup.h"
#include "tests/backend/foundation/ports/port_fixture.h"

namespace quorvanel {

class FakeDockerTest : public qvtest::PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    qvtest::write_script(bin_ / "docker", R"(d=')" + state_.string() + R"SH('
echo "$*" >> "$d/calls"
case "$1" in
  info) [ -f "$d/down" ] && exit 1; exit 0;;
  image) [ "$2" = inspect ] && { grep -qx "$4" "$d/images" 2>/dev/null || exit 1; }; exit 0;;
  --version) echo "Docker version 24.0.7, build afdd53b"; exit 0;;
  images) [ -f "$d/images.slow" ] && sleep 2; [ -f "$d/images.list" ] && cat "$d/images.list"; exit 0;;
esac
shift
f=
while [ $# -gt 0 ]; do case "$1" in -f) f="$2"; shift 2;; --project-directory) shift 2;; *) break;; esac; done
case "$1" in
  config) [ -f "$d/compose_v2" ] || { echo "docker: 'compose' is not a docker command." >&2; exit 1; }
          grep -q BROKEN "$f" && { echo "yaml: line 2: did not find expected key" >&2; exit 15; }
          [ "$2" = --quiet ] || cat "$f"; exit 0;;
  ps) echo ps >> "$d/ps_calls"; [ -f "$d/ps.out" ] && cat "$d/ps.out"; exit 0;;
  up) cat .env >> "$d/up_env" 2>/dev/null; [ -f "$d/up.rc" ] && exit "$(cat "$d/up.rc")"
      [ -f "$d/ps.after_up" ] && cp "$d/ps.after_up" "$d/ps.out"; echo "Container web Started"; exit 0;;
  stop) [ -f "$d/stop.hold" ] && { echo $$ > "$d/stop.pid"; sleep 1000 & echo $! > "$d/stop.child"; wait; }
        [ -f "$d/stop.err" ] && { cat "$d/stop.err" >&2; exit 1; }; echo stopped; exit 0;;
  logs) [ -f "$d/logs.err" ] && { cat "$d/logs.err" >&2; exit 1; }; echo "web | hello"; exit 0;;
  build) [ -f "$d/build.hold" ] && echo $$ > "$d/build.pid"; while [ -f "$d/build.hold" ]; do sleep 0.05; done; i=0; n=$(cat "$d/build.lines" 2>/dev/null || echo 3)
         while [ $i -lt $n ]; do echo "step $i"; i=$((i+1)); done; exit "$(cat "$d/build.rc" 2>/dev/null || echo 0)";;
  down) exit 0;;
esac
exit 0
)SH");
    std::filesystem::create_directories(state_);
    set_docker_search({.path = bin_.string(), .candidates = std::vector<std::string>{}});
    reset_compose_status_cache();
  }
  void TearDown() override { reset_docker_search(); }

  std::vector<std::string> calls(const std::string& needle = "") const {
    std::vector<std::string> out;
    std::istringstream in(std::filesystem::exists(state_ / "calls") ? qvtest::read_file(state_ / "calls") : "");
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  size_t ps_calls() const {
    if (!std::filesystem::exists(state_ / "ps_calls")) return 0;
    auto text = qvtest::read_file(state_ / "ps_calls");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::filesystem::path compose_project(const std::string& name, const std::string& compose) {
    auto dir = project(name);
    qvtest::write_file(dir / "docker-compose.yml", compose);
    return dir;
  }

  std::filesystem::path bin_ = tmp_ / "fakebin";
  std::filesystem::path state_ = tmp_ / "fakestate";
};

}  // namespace quorvanel
