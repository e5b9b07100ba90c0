#include "share/SharedFileOpener.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "share/ShareTestSupport.h"
#include "support/TempDir.h"

using namespace sharetest;

namespace {

// The links a shared folder may hold, and whether a file reached through
// each is opened: only one whose fully resolved target lies inside the same
// root, whatever form the link takes; a root that is a single file is never
// followed when it is a link itself.
TEST(SharedFileOpenerTest, OpensOnlyWhatResolvesInsideTheRoot) {
    TempDir tmp;
    const std::string root = tmp.path() + "root/";
    writeFile(root + "sub/real.bin", "inside");
    writeFile(tmp.path() + "outside/key.bin", "secret");
    struct Case {
        const char* link;
        std::string target;
        bool opened;
    };
    const Case cases[] = {
        {"absolute-inside.bin", root + "sub/real.bin", true},
        {"relative-inside.bin", "sub/real.bin", true},
        {"absolute-outside.bin", tmp.path() + "outside/key.bin", false},
        {"relative-outside.bin", "../outside/key.bin", false},
        {"folder-outside", tmp.path() + "outside", false},
        {"dangling.bin", root + "gone.bin", false},
    };
    for (const Case& c : cases)
        ASSERT_EQ(0, ::symlink(c.target.c_str(), (root + c.link).c_str())) << c.link;
    const Path rootPath(root, Path::TYPE_DIR);
    for (const Case& c : cases) {
        const std::string at =
            std::string(c.link) +
            (std::string(c.link).find('.') == std::string::npos ? "/key.bin" : "");
        const auto file = SharedFileOpener::open(rootPath, Path(root + at, Path::TYPE_FILE));
        EXPECT_EQ(c.opened, file != nullptr) << c.link;
        if (file) {
            EXPECT_EQ("inside", file->read()) << c.link;
        }
    }

    const Path fileRoot(root + "sub/real.bin", Path::TYPE_FILE);
    EXPECT_NE(nullptr, SharedFileOpener::open(fileRoot, fileRoot));
    const Path linkRoot(root + "absolute-inside.bin", Path::TYPE_FILE);
    EXPECT_EQ(nullptr, SharedFileOpener::open(linkRoot, linkRoot));
}

// A link swapped in after the path was resolved is not followed.
TEST(SharedFileOpenerTest, ResolvedPathIsOpenedWithoutFollowingALinkPutThereSince) {
    TempDir tmp;
    writeFile(tmp.path() + "outside/key.bin", "secret");
    const std::string path = tmp.path() + "root/victim.bin";
    writeFile(path, "hashed");
    const std::string resolved = File::realPath(path);
    ASSERT_FALSE(resolved.empty());
    ASSERT_EQ(0, ::unlink(path.c_str()));
    ASSERT_EQ(0, ::symlink((tmp.path() + "outside/key.bin").c_str(), path.c_str()));
    EXPECT_THROW(File::openResolved(resolved), FileException);
}

} // namespace
