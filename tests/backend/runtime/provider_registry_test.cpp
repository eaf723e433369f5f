// The provider registry and its bootstrap: the nine kinds in their order, idempotent and
// forced registration, the lookup failure, the default capability check over a provider's
// discovery, and the stand-ins of kinds this build lacks.
#include "backend/runtime/provider_registry.h"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

// A provider whose discovery gives the targets it was made with, or fails.
class ListedTargetsProvider : public RuntimeProvider {
 public:
  // Leaving out the second argument means discovery succeeds, even with an empty target list, so
  // "found nothing" and "failed" stay two separate situations.
  ListedTargetsProvider(std::vector<RuntimeTarget> targets, std::optional<std::string> failure = std::nullopt)
      : targets_(std::move(targets)), failure_(std::move(failure)) {}
  std::string kind() const override { return "docker"; }
  // The co_return makes this a coroutine, so the throw is handed to the task's promise instead of
  // leaving the call directly. A caller meets the failure through the task, which is the path the
  // default capability check has to handle.
  http::Task<std::vector<RuntimeTarget>> discover_targets(RuntimeOptions) override {
    if (failure_) throw std::runtime_error(*failure_);
    co_return targets_;
  }
  // Exists to satisfy the interface; the tests that use this provider stop at discovery and
  // capability checks, so the null session is not dereferenced.
  http::Task<std::unique_ptr<RuntimeSession>> create_session(RuntimeTarget, RuntimeSpec, RuntimeEventCallback) override {
    co_return nullptr;
  }

 private:
  std::vector<RuntimeTarget> targets_;
  std::optional<std::string> failure_;
};

// The smallest concrete session. It does not move its own state, so state() shows what the base
// class starts with.
class IdleSession : public RuntimeSession {
 public:
  http::Task<HealthResult> start() override { co_return HealthResult{.healthy = true}; }
  http::Task<void> stop() override { co_return; }
  http::Task<SessionStatus> status() override { co_return SessionStatus{.state = state()}; }
  http::Task<std::vector<std::string>> logs(std::optional<std::string>, int) override {
    co_return std::vector<std::string>{};
  }
};


// Works on the process-wide registry, so it depends on running before anything else in the same
// process has registered a provider. The other registry test builds a local object for this reason
// and leaves the shared one alone.
TEST(RuntimeProviderRegistry, TheBootstrapRegistersTheNineKindsInOrderOnce) {
  auto& registry = runtime_provider_registry();
  EXPECT_TRUE(registry.list_providers().empty());
  ensure_runtime_providers_registered();
  const std::vector<std::string> order = {"docker", "android", "embedded-qemu", "embedded-board", "ios",
                                          "harmony", "fpga-sim", "fpga-board", "hardware"};
  EXPECT_EQ(registry.list_providers(), order);
  EXPECT_EQ(builtin_runtime_kinds(), order);
  // Kept so that the second bootstrap can be checked for object identity as well as for the list
  // of names.
  auto first = registry.get_provider("ios");
  ensure_runtime_providers_registered();
  EXPECT_EQ(registry.list_providers(), order);
  // shared_ptr equality compares addresses. A bootstrap that put a fresh but equivalent provider
  // under "ios" would pass the list check above and fail here.
  EXPECT_EQ(registry.get_provider("ios"), first);
  // The registry key and the provider's own kind() are separate strings; this ties them together
  // for the nine kinds.
  for (const auto& kind : order) EXPECT_EQ(registry.get_provider(kind)->kind(), kind);
}

TEST(RuntimeProviderRegistry, ForceReplacesInPlaceAndAnUnknownKindFailsByName) {
  RuntimeProviderRegistry registry;
  auto first = std::make_shared<ListedTargetsProvider>(std::vector<RuntimeTarget>{});
  auto second = std::make_shared<ListedTargetsProvider>(std::vector<RuntimeTarget>{});
  registry.register_provider("docker", first);
  registry.register_provider("android", make_unavailable_runtime_provider("android"));
  // Without the force flag a second registration of a taken kind is ignored silently: no
  // exception, and the first object stays.
  registry.register_provider("docker", second);
  EXPECT_EQ(registry.get_provider("docker"), first);
  registry.register_provider("docker", second, true);
  EXPECT_EQ(registry.get_provider("docker"), second);
  // "docker" was replaced after "android" was added and still comes first, so a forced
  // registration keeps the old position instead of moving the kind to the end.
  EXPECT_EQ(registry.list_providers(), (std::vector<std::string>{"docker", "android"}));

  try {
    (void)registry.get_provider("plc");
    // Reached when get_provider returns normally. FAIL records the failure and leaves the test, so
    // a missing exception cannot pass unnoticed.
    FAIL() << "no failure";
  } catch (const RuntimeProviderNotFound& e) {
    // what() is a C string, so the text has to be compared with STREQ; EXPECT_EQ would compare
    // pointers.
    EXPECT_STREQ(e.what(), "No runtime provider registered for 'plc'");
    EXPECT_EQ(e.kind(), "plc");
  }
  registry.reset_providers();
  EXPECT_TRUE(registry.list_providers().empty());
}

// ListedTargetsProvider does not override check_capability, so the base class version runs and its
// result follows from discovery alone.
TEST(RuntimeProvider, TheDefaultCapabilityCheckFollowsDiscovery) {
  struct Case {
    const char* name;
    std::vector<RuntimeTarget> targets;
    std::optional<std::string> failure;
    bool ready;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"a target", {RuntimeTarget{.id = "local-docker", .name = "Docker", .kind = "docker"}}, std::nullopt, true, {}},
      {"no target", {}, std::nullopt, false, {"No targets found for docker"}},
      {"discovery fails", {}, std::string("docker socket refused"), false, {"docker socket refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListedTargetsProvider provider(c.targets, c.failure);
    // A failing discovery has to come back as a capability with a warning. If the exception
    // escaped through block_on, the third case would end the test instead of comparing fields.
    RuntimeCapability capability = http::block_on(provider.check_capability(nlohmann::json::object()));
    EXPECT_EQ(capability.provider, "docker");
    EXPECT_EQ(capability.ready, c.ready);
    // The reason for not being ready goes into warnings; missing stays empty in the three cases.
    EXPECT_TRUE(capability.missing.empty());
    EXPECT_EQ(capability.warnings, c.warnings);
  }
}

TEST(RuntimeProvider, KindsThisBuildLacksAreNeverAvailable) {
  auto provider = make_unavailable_runtime_provider("harmony");
  EXPECT_TRUE(http::block_on(provider->discover_targets(nlohmann::json::object())).empty());
  RuntimeCapability capability = http::block_on(provider->check_capability(nlohmann::json::object()));
  EXPECT_FALSE(capability.ready);
  // Fatal on a wrong size, because the next line indexes the first element.
  ASSERT_EQ(capability.warnings.size(), 1u);
  EXPECT_EQ(capability.warnings[0], "Runtime 'harmony' is not available in this build");
  RuntimeTarget target{.id = "hdc-1", .name = "Mate", .kind = "harmony"};
  RuntimeSpec spec{.project_path = "/tmp/p"};
  // The refusal surfaces as a typed exception when the task is run, while discovery and the
  // capability check above answer without throwing.
  EXPECT_THROW(http::block_on(provider->create_session(target, spec, {})), RuntimeNotAvailableError);
}

TEST(RuntimeSession, StartsCreatedAndSerialisesItsRecords) {
  IdleSession session;
  EXPECT_EQ(session.state(), SessionState::kCreated);
  for (auto state : {SessionState::kCreated, SessionState::kStarting, SessionState::kRunning, SessionState::kStopping,
                     SessionState::kStopped, SessionState::kError}) {
    // Round trip through text for the six listed states. A state added to the enum has to be added
    // to this list by hand to be covered.
    EXPECT_EQ(parse_session_state(session_state_text(state)), state);
  }
  // Unknown text yields an empty optional, not a default state.
  EXPECT_EQ(parse_session_state("paused"), std::nullopt);

  // The service's error is left unset, which is what produces "error":null in the expected text.
  HealthResult health{.healthy = false, .services = {{"web", ServiceStatus{.running = true, .port = 8080}}},
                      .message = "db down"};
  SessionStatus status{.state = SessionState::kError, .health = health, .uptime_seconds = 1.5};
  // Compares the exact text, so key order counts. The keys are not alphabetical ("state" precedes
  // "health"), so to_json must keep insertion order, which plain nlohmann::json does not do.
  EXPECT_EQ(status.to_json().dump(),
            R"({"state":"error","health":{"healthy":false,"services":{"web":{"running":true,"port":8080,"error":null}},)"
            R"("message":"db down"},"uptime_seconds":1.5})");
}

}  // namespace
}  // namespace quorvanel
