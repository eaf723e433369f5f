// tests/backend/foundation/ports/port_fixture.h: a private port range in the test's fresh HOME.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/foundation/ports/port_manager.h"
#include "backend/utils/loopback_socket.h"
#include "backend/utils/process_object.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace qvtest {

// A socket bound (and optionally listening) on 127.0.0.1:port for the scope.
class BoundPort {
 public:
  explicit BoundPort(int port, bool listen = true)
      : socket_(port, {.reuse_address = false, .listen_backlog = listen ? 4 : 0}) {}
  bool ok() const { return socket_.ok(); }
  int port() const { return socket_.port(); }

 private:
  quorvanel::LoopbackSocket socket_;
};

// `count` consecutive ports below the shared ranges that are all free right now, starting
// at an offset derived from the process id so parallel test processes rarely meet.
inline int find_free_window(int count) {
  quorvanel::PortManager probe;
  int start = 21000 + static_cast<int>(::getpid() % 300) * 25;
  for (int base = start; base + count < 31000; base += count) {
    bool all = true;
    for (int p = base; p < base + count && all; ++p) all = probe.is_port_available(p);
    if (all) return base;
  }
  return 0;
}

class PortFixture : public ::testing::Test {
 public:
  // Makes the process-wide manager anew with this range (it reads the index).
  static quorvanel::PortManager& use_range(int min_port, int max_port,
                                           std::chrono::milliseconds lock_timeout = std::chrono::seconds(10)) {
    return quorvanel::make_process_object<quorvanel::PortManager>(
        quorvanel::PortManagerOptions{.port_min = min_port, .port_max = max_port, .lock_timeout = lock_timeout});
  }

 protected:
  static constexpr int kWindow = 24;

  void SetUp() override {
    base_ = find_free_window(kWindow);
    ASSERT_NE(base_, 0) << "no free private port window";
    use_range(base_, base_ + kWindow - 1);
  }

  std::filesystem::path project(const std::string& name) {
    auto dir = tmp_ / "projects" / name;
    std::filesystem::create_directories(dir / ".kelvory");
    return dir;
  }
  void write_allocation(const std::filesystem::path& dir, const nlohmann::ordered_json& alloc) {
    write_file(dir / ".kelvory" / "allocated-ports.json", alloc.dump(2));
  }
  nlohmann::ordered_json index_file() {
    return nlohmann::ordered_json::parse(read_file(tmp_ / ".kelvory" / "ports.json"));
  }
  std::string owner(int port) {
    auto rec = quorvanel::get_port_manager().get_port_info(port);
    return rec.is_null() ? std::string() : rec["project_id"].get<std::string>();
  }
  void write_registry(const nlohmann::ordered_json& registry) {
    write_file(tmp_ / ".kelvory" / "projects.json", registry.dump(2));
  }

  const std::filesystem::path tmp_ = home();  // the test's fresh HOME
  int base_ = 0;
};

}  // namespace qvtest
