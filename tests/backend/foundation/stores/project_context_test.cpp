/*
 * Checks the text tree drawn for a project folder and the context block built around it, using
 * small folder trees written to temporary folders. The trees are compared as whole text, so order,
 * branch signs and line ends all count.
 */
#include "backend/foundation/stores/project_context.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using qvtest::write_file;

TEST(ProjectTree, FoldersFirstHiddenAndIgnoredLeftOutDownToTheDepth) {
  qvtest::TempDir root;
  const fs::path app = root / "app";
  write_file(app / "README.md", "");
  write_file(app / ".env", "");
  write_file(app / "node_modules/x/index.js", "");
  write_file(app / "src/main.cpp", "");
  // The default depth is three levels: src, a and b are drawn, but nothing inside b, so neither
  // file.txt nor the folder c appears.
  write_file(app / "src/a/b/c/too-deep.txt", "");
  write_file(app / "src/a/b/file.txt", "");
  write_file(app / "src/.cache/x", "");
  write_file(app / "docs/guide.md", "");
  EXPECT_EQ(generate_project_tree(app),
            "app/\n"
            "├── docs/\n"
            "│   └── guide.md\n"
            "├── src/\n"
            "│   ├── a/\n"
            "│   │   └── b/\n"
            "│   └── main.cpp\n"
            "└── README.md");
  EXPECT_EQ(generate_project_tree(app, 1), "app/\n├── docs/\n├── src/\n└── README.md");
  // The given names replace the built-in ones: node_modules now appears and docs is left out,
  // while .env stays hidden.
  EXPECT_EQ(generate_project_tree(app, 1, std::set<std::string>{"docs"}),
            "app/\n├── node_modules/\n├── src/\n└── README.md");
}

TEST(ProjectTree, UnreadableFolderGivesNoLines) {
  qvtest::TempDir root;
  write_file(root / "app/locked/secret.txt", "");
  fs::permissions(root / "app/locked", fs::perms::none);
  const bool readable = fs::directory_iterator(root / "app/locked") != fs::directory_iterator();  // as root
  if (!readable) {
    EXPECT_EQ(generate_project_tree(root / "app"), "app/\n└── locked/");
  }
  fs::permissions(root / "app/locked", fs::perms::owner_all);
}

TEST(ProjectTree, ContextBlockHoldsTheTreeAndTheFixedNotes) {
  qvtest::TempDir root;
  write_file(root / "proj/main.py", "");
  // Only the start and the end of the block are compared, so the notes between them can change
  // without failing this test.
  const std::string block = get_project_context(root / "proj");
  EXPECT_TRUE(block.starts_with("## 项目结构\n\n当前项目的目录结构如下（最多显示 3 层）：\n\n```\nproj/\n└── main.py\n```\n\n"
                                "## 文件路径说明\n\n- 所有文件路径都是**相对于项目根目录**的相对路径\n"));
  EXPECT_TRUE(block.ends_with("  - `frontend/src/pages/` - 页面组件\n- `tests/` - 测试文件"));
}

}  // namespace
}  // namespace quorvanel
