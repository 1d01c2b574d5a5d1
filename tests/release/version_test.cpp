// The version is written once, in the header's macros; the build, the file
// names of the shared library and GetDllVersion must all say the same.
#include <tavrin/tavrin.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Dotted(int iMajor, int iMinor, int iPatch, int iTweak) {
    return std::to_string(iMajor) + "." + std::to_string(iMinor) + "." + std::to_string(iPatch) + "." +
           std::to_string(iTweak);
}

TEST(Version, MacrosSpellTheVersionText) {
    EXPECT_EQ(Dotted(TAVRIN_VERSION_MAJOR, TAVRIN_VERSION_MINOR, TAVRIN_VERSION_PATCH, TAVRIN_VERSION_TWEAK),
              TAVRIN_VERSION_TEXT);
}

TEST(Version, BuildTakesItsVersionFromTheHeader) {
    EXPECT_STREQ(TAVRIN_CMAKE_VERSION, TAVRIN_VERSION_TEXT);
    EXPECT_EQ(TAVRIN_CMAKE_VERSION_MAJOR, TAVRIN_VERSION_MAJOR);
    EXPECT_EQ(TAVRIN_CMAKE_VERSION_MINOR, TAVRIN_VERSION_MINOR);
    EXPECT_EQ(TAVRIN_CMAKE_VERSION_PATCH, TAVRIN_VERSION_PATCH);
    EXPECT_EQ(TAVRIN_CMAKE_VERSION_TWEAK, TAVRIN_VERSION_TWEAK);
}

TEST(Version, SharedLibraryFileNamesCarryIt) {
    // libtavrin.so.MAJOR.MINOR.PATCH.TWEAK with the SONAME libtavrin.so.MAJOR.
    EXPECT_EQ(std::string(TAVRIN_LIBRARY_FILE), std::string("libtavrin.so.") + TAVRIN_VERSION_TEXT);
    EXPECT_EQ(std::string(TAVRIN_LIBRARY_SONAME), "libtavrin.so." + std::to_string(TAVRIN_VERSION_MAJOR));
}

TEST(Version, LoadedLibraryReportsIt) {
    // Both exports report the version the library was built with, not the
    // header the host was compiled against: they are read at run time.
    ASSERT_NE(GetDllVersion(), nullptr);
    EXPECT_EQ(std::string(GetDllVersion()), std::string("TAVRIN-") + TAVRIN_VERSION_TEXT);
    ASSERT_NE(GetNewVersion(), nullptr);
    EXPECT_EQ(std::string(GetNewVersion()), std::string("TAVRIN-") + TAVRIN_VERSION_TEXT);
}

} // namespace
