// Runtime-service drift, compose port semantics and compose consistency on real project files.
#include "backend/orchestration/verification/drift_checks.h"

#include <gtest/gtest.h>

#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using Issues = std::vector<std::string>;

// The array form of runtime_services. The names stand in non-alphabetical order, which lets the
// tests below show that reported lists are sorted.
const ordered_json kFrontendBackend = {{"runtime_services", {"frontend", "backend"}}};

TEST(EnvValuesTest, DotEnvWinsOverTheExample) {
  qvtest::ProjectFixture p;
  // Both layers of quotes around B are removed. The comment and the line without "=" give no
  // entry.
  p.write(".env.example", "A=example\nB=\"'quoted'\"\n# C=comment\nnoequals\n");
  // Spaces around the key and the value are trimmed, so A becomes "real" and replaces "example". D
  // is kept with an empty value, since a key that is present but empty still counts as set.
  p.write(".env", "  A = real \nD=\n");
  auto env = read_project_env_values(p.dir());
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "real"}, {"B", "quoted"}, {"D", ""}}));
}

TEST(PortMappingTest, SplitsOutsideVariablesAndBrackets) {
  struct Case {
    const char* entry;
    std::optional<std::string> host;
    const char* container;
  };
  // The first entry splits into an address, a host port and a container port; the address is
  // dropped, and the ":" of ":-3000" stays inside the braces. In "[::1]:8080:80/tcp" the brackets
  // shield the colons of the address, and the protocol suffix is cut off. A lone 6379 is the
  // container port, with no host port at all.
  const Case cases[] = {
      {"127.0.0.1:${FRONTEND_PORT:-3000}:80", "${FRONTEND_PORT:-3000}", "80"},
      {"${FRONTEND_PORT:-3000}:80", "${FRONTEND_PORT:-3000}", "80"},
      {"\"3000:3000\"", "3000", "3000"},
      {"[::1]:8080:80/tcp", "8080", "80"},
      {"6379", std::nullopt, "6379"},
  };
  for (const auto& c : cases) {
    auto m = split_port_mapping(c.entry);
    EXPECT_EQ(m.host, c.host) << c.entry;
    EXPECT_EQ(m.container, c.container) << c.entry;
  }
}

TEST(RuntimeServiceDriftTest, Cases) {
  struct Case {
    const char* label;
    ordered_json meta;
    std::string compose;
    std::string env;
    Issues issues;
    // Maps each service found to the places that revealed it, in the order they were found.
    ordered_json sources;
  };
  // Drift runs one way: a service that is used but not declared is an issue, while the redis cases
  // say nothing of the declared frontend and backend for which they find no source. Compose names
  // match whatever their case, so "Web" counts as frontend, and "redis-cache" counts as redis; the
  // source keeps the spelling of the file.
  const Case cases[] = {
      {"platform port block only", kFrontendBackend, "", "FRONTEND_PORT=40001\nBACKEND_PORT=40002\nFRONTEND_HOST_PORT=40001\n",
       {}, {{"frontend", {".env"}}, {"backend", {".env"}}}},
      {"undeclared redis-cache", kFrontendBackend, "services:\n  Web: {}\n  redis-cache: {}\n", "",
       {"发现未在 project-meta.runtime_services/tech_stack 中声明的运行时服务 'redis'，来源: docker-compose:redis-cache"},
       {{"frontend", {"docker-compose:Web"}}, {"redis", {"docker-compose:redis-cache"}}}},
      {"empty REDIS_URL counts", kFrontendBackend, "", "REDIS_URL=\nCELERY_BROKER_URL=x\n",
       {"发现未在 project-meta.runtime_services/tech_stack 中声明的运行时服务 'redis'，来源: .env:REDIS_URL, .env:CELERY_BROKER_URL"},
       {{"redis", {".env:REDIS_URL", ".env:CELERY_BROKER_URL"}}}},
      {"vite without frontend", {{"runtime_services", {"backend"}}}, "", "VITE_API_BASE_URL=http://x\n",
       {"发现未在 project-meta.runtime_services/tech_stack 中声明的运行时服务 'frontend'，来源: .env"},
       {{"frontend", {".env"}}}},
  };
  for (const auto& c : cases) {
    qvtest::ProjectFixture p;
    p.json(".kelvory/project-meta.json", c.meta);
    // An empty string means that the file is not written, so these cases also cover projects
    // without a compose file or .env.
    if (!c.compose.empty()) p.write("docker-compose.yml", c.compose);
    if (!c.env.empty()) p.write(".env", c.env);
    auto r = check_runtime_service_drift(p.dir());
    EXPECT_EQ(r.name, "运行时服务漂移");
    EXPECT_EQ(r.issues, c.issues) << c.label;
    // Must stop the test on failure, because the next lines dereference the optional.
    ASSERT_TRUE(r.details) << c.label;
    EXPECT_EQ((*r.details)["sources"], c.sources) << c.label;
    EXPECT_EQ((*r.details)["fix_hints"].size(), c.issues.size()) << c.label;
  }
  qvtest::ProjectFixture hint;
  hint.json(".kelvory/project-meta.json", kFrontendBackend);
  // The service "db" is reported under its general name, 'database', while the hint still names
  // the compose entry to change.
  hint.write("docker-compose.yml", "services:\n  db: {}\n");
  auto r = check_runtime_service_drift(hint.dir());
  EXPECT_EQ((*r.details)["fix_hints"][0],
            "在 .kelvory/project-meta.json 的 runtime_services 中声明 'database'，或移除对应运行时配置: docker-compose:db");
  EXPECT_EQ((*r.details)["declared_services"], ordered_json({"backend", "frontend"}));
  EXPECT_EQ((*r.details)["actual_services"], ordered_json({"database"}));

  qvtest::ProjectFixture none;
  EXPECT_EQ(check_runtime_service_drift(none.dir()).skipped(), "project-meta.json 不存在");
  // Without the metadata the check is skipped, but compose text that can't be parsed is a failure
  // with one issue. The details are still present then, with no sources, so a reader can use them
  // in both cases.
  qvtest::ProjectFixture broken;
  broken.json(".kelvory/project-meta.json", kFrontendBackend);
  broken.write("docker-compose.yml", "services: [a\n");
  auto failed = check_runtime_service_drift(broken.dir());
  ASSERT_EQ(failed.issues.size(), 1u);
  EXPECT_EQ(failed.issues[0].rfind("运行时服务漂移检查失败: ", 0), 0u);
  EXPECT_TRUE((*failed.details)["sources"].empty());
}

TEST(ComposePortSemanticsTest, Cases) {
  struct Case {
    const char* label;
    // Pasted directly below "services:", so each service needs an indent of two spaces to be valid
    // YAML.
    std::string ports_yaml;  // the services block
    ordered_json allocated;
    std::string env;
    Issues issues;
  };
  const ordered_json fe = {{"frontend", 40001}};
  // A fixed host port is an issue even when it equals the allocated one, because it would not
  // follow a new allocation. The redis case breaks three rules at once: the variable should be
  // REDIS_HOST_PORT, its value 6379 is not the allocated 40004, and that value is also the
  // container port. An entry with no host port has nothing to compare, and "worker" is not among
  // the services checked.
  const Case cases[] = {
      {"allocated variable behind a host address", "  frontend:\n    ports: ['127.0.0.1:${FRONTEND_PORT}:80']\n", fe,
       "FRONTEND_PORT=40001\n", {}},
      // The ":" inside ${...} is no separator: the default behind a host address is found.
      {"default behind a host address", "  frontend:\n    ports: ['127.0.0.1:${FRONTEND_PORT:-3000}:80']\n", fe, "FRONTEND_PORT=40001\n",
       {"frontend 的宿主机端口映射 ${FRONTEND_PORT:-3000} 使用了默认值回退；端口必须只来自分配变量 FRONTEND_PORT，禁止在 "
        "docker-compose.yml 中保留第二份端口数据"}},
      {"default value", "  frontend:\n    ports: ['${FRONTEND_PORT:-3000}:80']\n", fe, "FRONTEND_PORT=40001\n",
       {"frontend 的宿主机端口映射 ${FRONTEND_PORT:-3000} 使用了默认值回退；端口必须只来自分配变量 FRONTEND_PORT，禁止在 "
        "docker-compose.yml 中保留第二份端口数据"}},
      {"fixed port differs", "  frontend:\n    ports: ['3000:3000']\n", fe, "",
       {"frontend 的宿主机端口写死为 3000，但 allocated-ports.json 分配的是 40001"}},
      {"fixed port equal", "  web:\n    ports: [\"40001:80\"]\n", fe, "",
       {"web 直接硬编码了宿主机端口 40001，应改为引用分配端口变量"}},
      {"fixed port unallocated", "  backend:\n    ports: ['8000:8000']\n", fe, "",
       {"backend 直接硬编码了宿主机端口 8000，且该服务未在 allocated-ports.json 中分配端口"}},
      {"redis three issues", "  redis:\n    ports: ['${REDIS_PORT}:6379']\n", {{"redis", 40004}}, "REDIS_PORT=6379\n",
       {"redis 的宿主机端口映射使用了变量 REDIS_PORT，应改为 REDIS_HOST_PORT",
        "redis 的环境变量 REDIS_PORT=6379 与 allocated-ports.json 中的 40004 不一致",
        "redis 存在 host/internal 端口语义冲突: REDIS_PORT 同时被用作宿主机映射和容器内部端口 6379"}},
      // The value compared is the one of .env (compose reads .env).
      {"env wins over the example", "  frontend:\n    ports: ['${FRONTEND_PORT}:80']\n", fe, "FRONTEND_PORT=40001\n", {}},
      {"container port only and other services", "  redis:\n    ports: ['6379']\n  worker:\n    ports: ['9000:9000']\n",
       {{"redis", 40004}}, "", {}},
      {"long form", "  redis:\n    ports:\n      - published: 40004\n        target: 6379\n", {{"redis", 40004}}, "",
       {"redis 直接硬编码了宿主机端口 40004，应改为引用分配端口变量"}},
      {"lower-case variable passes", "  frontend:\n    ports: ['${frontend_port}:80']\n", fe, "", {}},
  };
  for (const auto& c : cases) {
    qvtest::ProjectFixture p;
    p.write("docker-compose.yml", "services:\n" + c.ports_yaml);
    p.json(".kelvory/allocated-ports.json", c.allocated);
    // Present in every case with a port that differs from the allocated 40001. Were it to win over
    // .env, the cases that expect no issues would report a mismatch of 3000 against 40001.
    p.write(".env.example", "FRONTEND_PORT=3000\n");
    if (!c.env.empty()) p.write(".env", c.env);
    auto r = check_compose_port_semantics(p.dir());
    EXPECT_EQ(r.name, "Compose 端口语义");
    EXPECT_EQ(r.issues, c.issues) << c.label;
    EXPECT_FALSE(r.details) << c.label;
  }
  qvtest::ProjectFixture no_ports;
  no_ports.write("docker-compose.yml", "services: {}\n");
  EXPECT_EQ(check_compose_port_semantics(no_ports.dir()).skipped(), "allocated-ports.json 不存在");
}

TEST(ComposeConsistencyTest, Cases) {
  struct Case {
    const char* label;
    ordered_json feature;
    std::string compose;
    Issues issues;
    std::optional<std::string> skipped;
  };
  // One of the two ways into the check: this category, or a milestone_domain of "Milestone 1"
  // under any category. Other features are skipped before their compose file matters.
  const ordered_json devops = {{"category", "DevOps"}};
  // In "Web is not web", api satisfies backend but Web does not satisfy frontend, so just frontend
  // is missing. A compose file without a services mapping is a failure, not a skip.
  const Case cases[] = {
      {"not infrastructure", {{"category", "feature"}}, "services: {}\n", {}, "非 DevOps feature"},
      {"milestone 1 of any category", {{"category", "ui"}, {"milestone_domain", "Milestone 1"}},
       "services:\n  frontend: {}\n  backend: {}\n", {}, std::nullopt},
      // A capital W does not count here (it does for drift).
      {"Web is not web", devops, "services:\n  Web: {}\n  api: {}\n",
       {"docker-compose.yml 缺少服务: frontend。project-meta.json 声明了运行时服务: ['backend', 'frontend']，但 "
        "docker-compose.yml 只包含: Web, api"},
       std::nullopt},
      {"no services", devops, "version: '3'\n", {"docker-compose 一致性检查失败: docker-compose.yml 没有 services 映射"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    qvtest::ProjectFixture p;
    p.json(".kelvory/project-meta.json", kFrontendBackend);
    p.write("docker-compose.yml", c.compose);
    auto r = check_compose_consistency(p.dir(), c.feature);
    EXPECT_EQ(r.name, "docker-compose 一致性");
    EXPECT_EQ(r.issues, c.issues) << c.label;
    // An unset value proves that the check really ran; an empty issue list alone would look the
    // same for a skipped one.
    EXPECT_EQ(r.skipped(), c.skipped) << c.label;
  }
}

}  // namespace
}  // namespace quorvanel
