/*
 * Exercises the readers for uploaded files and the file operations confined to a project, on files
 * made in temporary folders. The per-type readers return a JSON result with a success flag, and
 * analyze_uploaded_file turns such a result into a report for the user, so several tests check
 * both levels. The project tests check which paths are refused and how large files are summarised.
 * One test replaces the PDF module that the readers share, so its order of steps matters.
 */
#include "backend/foundation/stores/file_analyzer.h"
#include "backend/foundation/stores/file_ops.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/stores/pdf_text_module.h"
#include "backend/utils/process_object.h"

#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

TEST(FileAnalyzer, PdfMadeAtTestTime) {
  qvtest::TempDir dir;
  qvtest::write_file(dir / "doc.pdf", qvtest::minimal_pdf({"Hello Quorvanel PDF"}));
  const ojson result = analyze_pdf_file(dir / "doc.pdf");
  ASSERT_TRUE(result["success"].get<bool>()) << result.dump();
  EXPECT_EQ(result["stats"]["pages"], 1);
  EXPECT_NE(result["content"].get<std::string>().find("Hello Quorvanel PDF"), std::string::npos);
  const std::string report = analyze_uploaded_file(dir / "doc.pdf");
  // rfind with position 0 can match only at the start, so comparing with 0 is a "starts with"
  // test. The rest of the report is left open.
  EXPECT_EQ(report.rfind("✅ 文件分析完成: doc.pdf\n\n📊 文件类型: pdf\n📈 统计信息:\n   - pages: 1\n", 0), 0u) << report;

  qvtest::write_file(dir / "broken.pdf", "not a pdf");
  EXPECT_EQ(analyze_uploaded_file(dir / "broken.pdf").rfind("❌ 读取 PDF 失败: ", 0), 0u);
}

// A PDF text module that cannot be used fails every read with its reason (never an empty
// text), and the analysis reports it as a failed PDF read.
TEST(FileAnalyzer, UnusablePdfModuleFailsTheRead) {
  qvtest::TempDir dir;
  const std::string pdf = qvtest::minimal_pdf({"Hello Quorvanel PDF"});
  qvtest::write_file(dir / "doc.pdf", pdf);
  qvtest::write_file(dir / "not-a-library.so", "plain text");
  // dladdr fills in the path of the library that holds dlopen. That is a real, loadable library
  // without the PDF entry point, which the third case needs.
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::dlopen), &libc), 0);
  // Each case fails at a different step: the file is absent, the file is not a shared library, or
  // the library loads but lacks the entry function.
  const struct {
    fs::path file;
    std::string reason;
  } cases[] = {
      {dir / "missing" / "libqv_pdf_text.so", "No such file"},
      {dir / "not-a-library.so", "not-a-library.so"},
      {libc.dli_fname, "缺少入口 qv_pdf_text_extract"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    const PdfTextModule module(c.file);
    EXPECT_FALSE(module.loaded());
    EXPECT_EQ(module.load_error().rfind("PDF 读取模块不可用（" + c.file.filename().string() + "）: ", 0), 0u)
        << module.load_error();
    EXPECT_NE(module.load_error().find(c.reason), std::string::npos) << module.load_error();
    try {
      module.extract(pdf);
      ADD_FAILURE() << "read through an unusable module";
    } catch (const std::runtime_error& e) {
      // extract throws the stored load error unchanged, so the reason found at load time reaches
      // the caller of each read.
      EXPECT_EQ(e.what(), module.load_error());
    }
  }

  // The shared module must work before it is replaced; otherwise the failures below could come
  // from the test setup. The replacement comes last because analyze_pdf_file then reads through
  // the unusable module.
  ASSERT_TRUE(pdf_text_module().loaded()) << pdf_text_module().load_error();
  make_process_object<PdfTextModule>(cases[0].file);
  const ojson result = analyze_pdf_file(dir / "doc.pdf");
  EXPECT_FALSE(result["success"].get<bool>());
  EXPECT_EQ(result["error"].get<std::string>().rfind("读取 PDF 失败: Error: PDF 读取模块不可用", 0), 0u) << result.dump();
  EXPECT_EQ(analyze_uploaded_file(dir / "doc.pdf").rfind("❌ 读取 PDF 失败: Error: PDF 读取模块不可用", 0), 0u);
}

TEST(FileAnalyzer, TextEncodingsTruncationAndTypes) {
  qvtest::TempDir dir;
  // "中文 ok" in GBK.
  qvtest::write_file(dir / "gbk.txt", std::string("\xD6\xD0\xCE\xC4 ok\n"));
  const ojson gbk = analyze_text_file(dir / "gbk.txt");
  ASSERT_TRUE(gbk["success"].get<bool>());
  EXPECT_EQ(gbk["encoding"], "gbk");
  EXPECT_EQ(gbk["content"], "中文 ok\n");
  // Characters are counted after decoding and size_bytes before it: two Chinese characters, a
  // space, "ok" and the line feed make 6 characters, but 2 * 2 + 4 = 8 bytes in GBK. The empty
  // piece after the final line feed counts as a second line.
  EXPECT_EQ(gbk["stats"], (ojson{{"lines", 2}, {"words", 2}, {"characters", 6}, {"size_bytes", 8}}));
  EXPECT_NE(analyze_uploaded_file(dir / "gbk.txt").find("📊 文件类型: text"), std::string::npos);

  // Neither UTF-8 nor GBK.
  qvtest::write_file(dir / "bad.txt", std::string("\xFF\xFF\xFF"));
  EXPECT_EQ(analyze_uploaded_file(dir / "bad.txt").rfind("❌ 无法读取文件: ", 0), 0u);

  qvtest::write_file(dir / "long.md", std::string(2000, 'a') + "b");
  const std::string report = analyze_uploaded_file(dir / "long.md");
  // The text is one character over the 2000 that the report keeps, so the "b" is cut off while the
  // message still gives the full length, 2001.
  const std::string tail = std::string(2000, 'a') + "\n\n... (内容过长,已截断。完整内容共 2001 字符)";
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail);

  qvtest::write_file(dir / "table.csv", "a,b\n1,2\n");
  EXPECT_NE(analyze_uploaded_file(dir / "table.csv").find("📊 文件类型: text"), std::string::npos);
  qvtest::write_file(dir / "blob.bin7", "x");
  // The type comes from the file name's extension, which the message repeats.
  EXPECT_EQ(analyze_uploaded_file(dir / "blob.bin7"), "❌ 不支持的文件类型: .bin7");
  EXPECT_EQ(analyze_uploaded_file(dir / "none.txt"), "❌ 文件不存在: " + (dir / "none.txt").string());
  qvtest::write_file(dir / "sheet.xlsx", "PK");
  EXPECT_EQ(analyze_uploaded_file(dir / "sheet.xlsx").rfind("❌ 未安装 Excel 读取库", 0), 0u);
}

TEST(FileAnalyzer, JsonOutlineOfALargeDocument) {
  qvtest::TempDir dir;
  ojson doc = ojson::object();
  for (int i = 0; i < 12; ++i) doc["k" + std::to_string(i)] = i;
  // Assigning to an existing key of an ordered_json keeps its position, so k0 to k4 still come
  // first in the outline although their values are set after k11.
  doc["k0"] = ojson{{"deep", ojson{{"deeper", ojson{{"deepest", ojson{{"x", 1}}}}}}}};
  doc["k1"] = ojson::array({ojson{{"id", 1}}, ojson{{"id", 2}}});
  doc["k2"] = ojson::array();
  doc["k3"] = "文本";
  ojson rows = ojson::array();
  for (int i = 0; i < 5000; ++i) rows.push_back(ojson{{"row", i}, {"name", "名称" + std::to_string(i)}});
  doc["k4"] = rows;
  qvtest::write_file(dir / "big.json", doc.dump());

  const ojson result = analyze_json_file(dir / "big.json");
  ASSERT_TRUE(result["success"].get<bool>());
  EXPECT_EQ(result["data"], doc);
  // The outline shows three limits. A value four levels below the root becomes "...", an array
  // shows just its first element and its total count, and of the 12 keys ten are listed and two
  // counted.
  const std::string outline =
      "JSON 文件结构:\n\n{\n"
      "  k0: {\n    deep: {\n      deeper: {\n        deepest: ...\n      }\n    }\n  }\n"
      "  k1: [{\n      id: int\n    }, ... (2 items)]\n"
      "  k2: []\n  k3: str\n"
      "  k4: [{\n      row: int\n      name: str\n    }, ... (5000 items)]\n"
      "  k5: int\n  k6: int\n  k7: int\n  k8: int\n  k9: int\n"
      "  ... (2 more keys)\n}\n\n完整内容:\n";
  const std::string content = result["content"];
  EXPECT_EQ(content.substr(0, outline.size()), outline);
  EXPECT_NE(content.find("\"k3\": \"文本\""), std::string::npos);
  const std::string report = analyze_uploaded_file(dir / "big.json");
  EXPECT_NE(report.find("... (内容过长,已截断。完整内容共 "), std::string::npos);

  qvtest::write_file(dir / "bad.json", "{oops");
  EXPECT_EQ(analyze_uploaded_file(dir / "bad.json").rfind("❌ 读取 JSON 失败: JSONDecodeError: ", 0), 0u);
}

TEST(ProjectFileOps, ConfinementTable) {
  qvtest::TempDir outside;
  qvtest::TempDir project;
  qvtest::write_file(outside / "secret.txt", "secret");
  qvtest::write_file(project / "inside.txt", "inside");
  // Both links lie inside the project; what decides is where they lead. link-out ends in the other
  // folder and is refused, link-in.txt ends at a project file and is allowed.
  fs::create_symlink(outside.path(), project / "link-out");
  fs::create_symlink(project / "inside.txt", project / "link-in.txt");
  const std::string secret = (outside / "secret.txt").string();
  const std::string up = "../" + outside.path().filename().string() + "/secret.txt";
  struct Case {
    std::string path;
    bool allowed;
  };
  // "sub/../../escape.txt" starts inside, but its second ".." leaves the project. An absolute path
  // is accepted when it lies in the project, as the last case shows.
  const std::vector<Case> cases = {{"inside.txt", true},         {"./inside.txt", true},
                                   {"link-in.txt", true},        {up, false},
                                   {secret, false},              {"link-out/secret.txt", false},
                                   {"sub/../../escape.txt", false}, {(project / "inside.txt").string(), true}};
  for (const auto& c : cases) {
    if (c.allowed) {
      EXPECT_EQ(file_ops::read_file(project.path(), c.path), "inside") << c.path;
    } else {
      // Each operation has its own try, so a refusal by one does not hide the others. The same
      // message is expected from all three, and ADD_FAILURE is reached only when nothing was
      // thrown.
      for (int op = 0; op < 3; ++op) {
        try {
          if (op == 0) file_ops::read_file(project.path(), c.path);
          if (op == 1) file_ops::write_file(project.path(), c.path, "x");
          if (op == 2) file_ops::list_files(project.path(), c.path);
          ADD_FAILURE() << c.path << " op " << op;
        } catch (const ProjectFileError& e) {
          EXPECT_STREQ(e.what(), "不允许访问项目目录之外的文件") << c.path;
        }
      }
    }
  }
  // An exception alone would not prove that the refused writes left the outside file as it was.
  EXPECT_EQ(qvtest::read_file(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside.path().parent_path() / "escape.txt"));
}

TEST(ProjectFileOps, ReadWriteList) {
  qvtest::TempDir project;
  // The folders a and a/b do not exist yet; write_file has to create them.
  EXPECT_EQ(file_ops::write_file(project.path(), "a/b/new.txt", "内容"), "已写入 a/b/new.txt");
  EXPECT_EQ(file_ops::read_file(project.path(), "a/b/new.txt"), "内容");
  EXPECT_THROW(file_ops::read_file(project.path(), "missing.txt"), ProjectFileError);

  qvtest::write_file(project / "a/zz.txt", "");
  EXPECT_EQ(file_ops::list_files(project.path(), "a"), "📁 b\n📄 zz.txt");
  fs::create_directories(project / "empty");
  EXPECT_EQ(file_ops::list_files(project.path(), "empty"), "空目录");
  // A missing folder is answered with a text, whereas read_file throws for a missing file.
  EXPECT_EQ(file_ops::list_files(project.path(), "nope"), "目录不存在");

  // The limit is inclusive: a file of exactly kReadFileWholeChars characters still comes back
  // whole.
  const std::string exact(kReadFileWholeChars, 'x');
  qvtest::write_file(project / "exact.txt", exact);
  EXPECT_EQ(file_ops::read_file(project.path(), "exact.txt"), exact);

  std::string big;
  // Each line has 406 characters plus the digits of its number, so the file has 40600 + 9 + 180 +
  // 3 = 40792 characters. That gives the "40," prefix and 40792 / 1024 = 39 KB. The empty piece
  // after the last line feed makes it 101 lines.
  for (int i = 1; i <= 100; ++i) big += "line " + std::to_string(i) + std::string(400, '.') + "\n";
  qvtest::write_file(project / "big.txt", big);
  const std::string summary = file_ops::read_file(project.path(), "big.txt");
  const size_t chars = big.size();
  EXPECT_EQ(summary.rfind("⚠️ 大文件警告：big.txt\n文件大小：" + std::string("40,") , 0), 0u) << summary.substr(0, 200);
  EXPECT_NE(summary.find(" 字符 (" + std::to_string(chars / 1024) + "KB)\n总行数：101 行\n"), std::string::npos);
  EXPECT_NE(summary.find("📋 文件结构概览（前 50 行）\n" + std::string(60, '=') + "\nline 1."), std::string::npos);
  EXPECT_NE(summary.find("line 50" + std::string(400, '.') + "\n\n"), std::string::npos);
  EXPECT_EQ(summary.find("line 51."), std::string::npos);
  EXPECT_NE(summary.find("line 72."), std::string::npos);
  EXPECT_NE(summary.find("   run_command: sed -n '100,200p' big.txt\n"), std::string::npos);
  const std::string end = "⚠️ 不要尝试再次使用 read_file 读取此文件！\n";
  EXPECT_EQ(summary.substr(summary.size() - end.size()), end);
}

}  // namespace
}  // namespace quorvanel
