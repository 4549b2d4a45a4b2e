// Taking dump file names apart.
#include <string>

#include <gtest/gtest.h>

#include <grebe/dumpfile.h>

namespace {

// The application part runs from the text after the realm up to "_binary_grebe", so it may hold
// underscores, and slashes too when a directory name was taken for the module part. Empty parts do
// not make the call fail.
TEST(FileName, PartsOfDumpNames) {
    struct Case {
        const char *name;
        int result;
        const char *module, *realm, *app;
    } cases[] = {
        {"/tmp/module-1_realm-1_app_binary_grebe_libid_3_03_14_2011_13:45:07", 0, "1", "1", "app"},
        {"/tmp/module-256_realm-65535_my_app_binary_grebe_libid_3_03_14_2011_13:45:07", 0, "256", "65535",
         "my_app"},
        // A directory named module-... is taken for the start of the module part.
        {"/data/module-9_realm-2_x/module-1_realm-1_app_binary_grebe_libid_0_t", 0, "9", "2",
         "x/module-1_realm-1_app"},
        // Without "_binary_grebe": module and realm are already filled.
        {"/tmp/module-1_realm-1_app_libid_3", -1, "1", "1", ""},
        {"/tmp/module-1_realm-1", -1, "1", "", ""},
        {"/tmp/module-1-realm-1_app_binary_grebe", -1, "", "", ""},
        {"/tmp/modul-1_realm-1_app_binary_grebe", -1, "", "", ""},
        {"module-_realm-__binary_grebe", 0, "", "", ""},
    };
    for (const Case &c : cases) {
        size_t n = strlen(c.name) + 1;
        // Each buffer is as long as the whole name with its terminator, so a part copied out of
        // the name fits. The zero fill makes a part that was not written read as "", which the
        // rows with -1 rely on.
        std::string module(n, '\0'), realm(n, '\0'), app(n, '\0');
        EXPECT_EQ(grebe_get_elems_from_grebe_filename(c.name, module.data(), realm.data(), app.data()), c.result)
            << c.name;
        EXPECT_STREQ(module.c_str(), c.module) << c.name;
        EXPECT_STREQ(realm.c_str(), c.realm) << c.name;
        EXPECT_STREQ(app.c_str(), c.app) << c.name;
    }
}

TEST(FileName, NullArgumentsAreRefused) {
    char a[8] = {}, b[8] = {}, c[8] = {};
    const char *name = "module-1_realm-1_app_binary_grebe";
    EXPECT_EQ(grebe_get_elems_from_grebe_filename(nullptr, a, b, c), -1);
    EXPECT_EQ(grebe_get_elems_from_grebe_filename(name, nullptr, b, c), -1);
    EXPECT_EQ(grebe_get_elems_from_grebe_filename(name, a, nullptr, c), -1);
    EXPECT_EQ(grebe_get_elems_from_grebe_filename(name, a, b, nullptr), -1);
    // The name itself is a good one, so "1" would stand here if a refusing call had stored the
    // module before checking its other pointers.
    EXPECT_STREQ(a, "");
}

}  // namespace
