// Registration as the user's magnet handler: the desktop entry and the
// merge into mimeapps.list.

#include "MagnetHandlerRegistration.h"

#include <gtest/gtest.h>

#include "DesktopTestSupport.h"
#include "support/ScopedEnv.h"

namespace desktop_test {
namespace {

TEST(MagnetHandlerRegistration, ExecLineQuotesThePathAsOneArgument) {
    // A plain path stays as it is, a space brings double quotes, and % is doubled. Inside quotes,
    // a quote or dollar sign gets two backslashes before it, and a backslash becomes four. A
    // newline makes the path unusable, giving an empty result.
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/bin/velmo3", "/usr/bin/velmo3"},
        {"/opt/My Apps/velmo3", "\"/opt/My Apps/velmo3\""},
        {"/opt/100%/velmo3", "/opt/100%%/velmo3"},
        {"/opt/a\"b$c/velmo3", "\"/opt/a\\\\\"b\\\\$c/velmo3\""},
        {"/opt/a\\b/velmo3", "\"/opt/a\\\\\\\\b/velmo3\""},
        {"/opt/new\nline/velmo3", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MagnetHandlerRegistration::execArgument(QString::fromUtf8(c.path)),
                  QString::fromUtf8(c.exec))
            << c.path;
    // The entry must hold an Exec line with %u for the link, the magnet MIME type, and a second
    // Exec line with --show.
    const QString entry = MagnetHandlerRegistration::desktopEntry(QStringLiteral("/usr/bin/velmo3"));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=/usr/bin/velmo3 %u\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nMimeType=x-scheme-handler/magnet;\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=/usr/bin/velmo3 --show\n")));
}

TEST(MagnetHandlerRegistration, MergeSetsTheHandlerAndKeepsEverythingElse) {
    // The merge sets magnet's default to velmo3.desktop and moves velmo3.desktop to the front of
    // the added associations. It adds any missing key at the end of its group and appends any
    // missing group at the end of the file. Comments and all other keys and groups are kept as
    // they were.
    struct Case {
        const char* name;
        const char* before;
        const char* after;
    } cases[] = {
        {"empty", "",
         "[Default Applications]\nx-scheme-handler/magnet=velmo3.desktop\n\n"
         "[Added Associations]\nx-scheme-handler/magnet=velmo3.desktop;\n"},
        {"others kept",
         "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
         "x-scheme-handler/magnet=other.desktop\n\n[Added Associations]\n"
         "x-scheme-handler/magnet=other.desktop;velmo3.desktop;\nimage/png=gimp.desktop;\n\n"
         "[Removed Associations]\nvideo/mp4=vlc.desktop;\n",
         "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
         "x-scheme-handler/magnet=velmo3.desktop\n\n[Added Associations]\n"
         "x-scheme-handler/magnet=velmo3.desktop;other.desktop;\nimage/png=gimp.desktop;\n\n"
         "[Removed Associations]\nvideo/mp4=vlc.desktop;\n"},
        {"group without the key",
         "[Default Applications]\ntext/html=firefox.desktop\n\n[Other]\nk=v\n",
         "[Default Applications]\ntext/html=firefox.desktop\n"
         "x-scheme-handler/magnet=velmo3.desktop\n\n[Other]\nk=v\n\n"
         "[Added Associations]\nx-scheme-handler/magnet=velmo3.desktop;\n"},
    };
    // Each case is merged twice, and the second merge must return its input unchanged.
    for (const Case& c : cases) {
        const QString merged = MagnetHandlerRegistration::mergedMimeApps(QString::fromUtf8(c.before));
        EXPECT_EQ(merged.toStdString(), std::string(c.after)) << c.name;
        // A second start changes nothing more.
        EXPECT_EQ(MagnetHandlerRegistration::mergedMimeApps(merged), merged) << c.name;
    }
}

TEST(MagnetHandlerRegistration, WritesIntoTheUsersXdgFolders) {
    TempDir dir;
    // ScopedEnv points both XDG folders into the temporary folder for the span of the test.
    ScopedEnv data("XDG_DATA_HOME", dir.path() + "data");
    ScopedEnv config("XDG_CONFIG_HOME", dir.path() + "config");
    writeFile(dir.path() + "config/mimeapps.list",
              "[Default Applications]\ntext/html=firefox.desktop\n");

    // Writes the desktop entry under data/applications and merges the existing mimeapps.list in
    // the config folder.
    ASSERT_TRUE(MagnetHandlerRegistration::registerProgram(QStringLiteral("/opt/velmo/velmo3")));
    const std::string entry = readFile(dir.path() + "data/applications/velmo3.desktop");
    EXPECT_NE(entry.find("Exec=/opt/velmo/velmo3 %u\n"), std::string::npos) << entry;
    // The existing default stays first and the magnet keys follow, as in the merge cases.
    EXPECT_EQ(readFile(dir.path() + "config/mimeapps.list"),
              "[Default Applications]\ntext/html=firefox.desktop\n"
              "x-scheme-handler/magnet=velmo3.desktop\n\n"
              "[Added Associations]\nx-scheme-handler/magnet=velmo3.desktop;\n");
}

} // namespace
} // namespace desktop_test
