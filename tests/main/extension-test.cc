// The extension folder: mirrored from the resources into the shell's data
// folder on every openBundledExtension, converging on the resource copy.
#include <chrono>
#include <map>

#include "library_fixture.h"
#include "main/extension.h"
#include "support/files.h"

namespace {

using testlib::Json;
using testlib::Library;
namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry below a folder with its contents ("dir/" for folders).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto name = fs::relative(e.path(), root).string();
    if (e.is_directory()) out[name + "/"] = "";
    else out[name] = testsupport::read_file(e.path());
  }
  return out;
}

struct Extension : Library {
  void SetUp() override {
    Library::SetUp();
    source = scratch() / "resources" / "extension";
    mirror = scratch() / "app-data" / "Chrome-Extension";
    write(source / "manifest.json", R"({"manifest_version":3})");
    write(source / "content" / "capture.js", "capture();");
    write(source / "icons" / "16.png", "png");
  }
  fs::path source, mirror;
};

TEST_F(Extension, MirrorsTheResourceCopyAndOpensIt) {
  EXPECT_EQ(run("openBundledExtension"), nullptr);
  EXPECT_EQ(opener_.opened, std::vector<std::string>{mirror.string()});
  EXPECT_EQ(tree(mirror), tree(source));
  EXPECT_EQ(tree(mirror).size(), 5u);
}

TEST_F(Extension, ConvergesOnTheResourcesAndLeavesUnchangedFilesAlone) {
  run("openBundledExtension");
  // An unchanged file keeps its time stamp; a changed one is replaced.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(mirror / "icons" / "16.png", old_time);
  fs::last_write_time(mirror / "content" / "capture.js", old_time);
  write(source / "content" / "capture.js", "capture(v2);");
  write(source / "content" / "new.js", "new");
  // Put into the mirror by someone else, or left from an older version.
  write(mirror / "stale.txt", "stale");
  write(mirror / "stale-dir" / "deep" / "x", "x");

  run("openBundledExtension");
  EXPECT_EQ(tree(mirror), tree(source));
  EXPECT_EQ(fs::last_write_time(mirror / "icons" / "16.png"), old_time);
  EXPECT_NE(fs::last_write_time(mirror / "content" / "capture.js"), old_time);
  EXPECT_EQ(testsupport::read_file(mirror / "content" / "capture.js"), "capture(v2);");

  // A folder gone from the resources goes from the mirror.
  fs::remove_all(source / "icons");
  run("openBundledExtension");
  EXPECT_EQ(tree(mirror), tree(source));
  EXPECT_FALSE(fs::exists(mirror / "icons"));
}

TEST_F(Extension, SymbolicLinksAndAMissingManifestAreRefused) {
  run("openBundledExtension");

  // In the mirror: refused before anything is pruned or copied.
  write(scratch() / "elsewhere" / "secret", "secret");
  fs::create_symlink(scratch() / "elsewhere" / "secret", mirror / "content" / "capture.js.link");
  EXPECT_EQ(failure("openBundledExtension"), "Invalid extension path");
  fs::remove(mirror / "content" / "capture.js.link");

  // In the resources.
  fs::create_symlink(scratch() / "elsewhere" / "secret", source / "linked.js");
  EXPECT_EQ(failure("openBundledExtension"), "Invalid extension file");
  EXPECT_FALSE(fs::exists(mirror / "linked.js"));
  fs::remove(source / "linked.js");

  // The mirror folder itself.
  fs::remove_all(mirror);
  fs::create_directory_symlink(scratch() / "elsewhere", mirror);
  EXPECT_EQ(failure("openBundledExtension"), "Invalid extension directory");
  EXPECT_EQ(tree(scratch() / "elsewhere").size(), 1u);
  fs::remove(mirror);

  fs::remove(source / "manifest.json");
  EXPECT_EQ(failure("openBundledExtension"), "Missing bundled manifest");
  fs::create_directory(source / "manifest.json");
  EXPECT_EQ(failure("openBundledExtension"), "Missing bundled manifest");
  EXPECT_EQ(opener_.opened.size(), 1u);
}

TEST(SyncExtension, ReplacesFilesWholeAndStopsAtTheFirstError) {
  std::string pattern = (fs::temp_directory_path() / "marrowlake-ext-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  fs::path root = pattern;
  write(root / "src" / "a.js", "a");
  write(root / "dst" / "a.js", "old a");
  // A folder in the mirror where the resources have a file is not deleted
  // for it: the rename over it fails and the mirror stops.
  write(root / "src" / "b", "b");
  fs::create_directories(root / "dst" / "b" / "inner");
  EXPECT_THROW(app::sync_extension(root / "src", root / "dst"), base::Failure);
  EXPECT_TRUE(fs::is_directory(root / "dst" / "b"));
  for (const auto& e : fs::directory_iterator(root / "dst"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();

  fs::remove_all(root / "dst" / "b");
  app::sync_extension(root / "src", root / "dst");
  EXPECT_EQ(tree(root / "dst"), tree(root / "src"));
  EXPECT_THROW(app::sync_extension(root / "missing", root / "dst"), base::Failure);
  fs::remove_all(root);
}

}  // namespace
