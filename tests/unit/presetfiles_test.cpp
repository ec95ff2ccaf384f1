// The preset file reader the CLAP boundary, the LV2 description and the renderer share: what
// counts as a preset text and a preset file, as tables.

#include "presetfiles.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

namespace
{
using fernhollowpresets::readpreset;
using fernhollowpresets::readpresettext;

// A valid line is a leading number and four values, each ended by a comma. The leading number must
// be there but is not handed back: "7,0.5,..." yields the four 0.5 values. Spaces and line ends
// around the line are accepted, a space inside it is not.
TEST(PresetFiles, PresetTextsAreTheEditorsLineWithFourValuesFromZeroToOne)
{
    const struct
    {
        const char* text;
        bool valid;
        std::array<float, 4> values;
    } cases[] = {
        { "0,0,0,1,0,", true, { 0, 0, 1, 0 } },
        { "  0,0.25,0.5,1,0.125,\r\n", true, { 0.25f, 0.5f, 1, 0.125f } },
        { "0,5e-05,0.25,1,0,", true, { 5e-05f, 0.25f, 1, 0 } }, // the editor's tiny values
        { "7,0.5,0.5,0.5,0.5,", true, { 0.5f, 0.5f, 0.5f, 0.5f } },
        { "0,0,0,1,0,0.7,", true, { 0, 0, 1, 0 } }, // what follows the fourth value is passed over
        { "0,0,0,1,0", false, {} },
        { "0,0.5,0,", false, {} },
        { ",0,0,1,0,", false, {} },
        { "0,0.5,,1,0,", false, {} },
        { "0,0.5,abc,1,0,", false, {} },
        { "0,1.5,0,1,0,", false, {} },
        { "0,-0.1,0,1,0,", false, {} },
        { "0,1e99,0,1,0,", false, {} },
        { "0,nan,0,1,0,", false, {} },
        { "0,inf,0,1,0,", false, {} },
        { "0,+0.5,0,1,0,", false, {} },
        { "0,0.5x,0,1,0,", false, {} },
        { "0, 0.5,0,1,0,", false, {} },
        { "x,0.5,0,1,0,", false, {} },
        { "", false, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Seeded with -1, which no valid text can contain, so a value the reader failed to write
        // shows up as a mismatch.
        std::array<float, 4> values{ -1, -1, -1, -1 };
        std::string why;
        // A refusal must also give a reason; what values then holds is left open.
        EXPECT_EQ(readpresettext(c.text, values, why), c.valid);
        if (c.valid)
            EXPECT_EQ(values, c.values);
        else
            EXPECT_FALSE(why.empty());
    }
}

TEST(PresetFiles, FilesCarryANameADescriptionAndTheText)
{
    const struct
    {
        const char* what;
        // A std::string and not a char pointer, so that the last row can carry a NUL byte inside
        // its contents.
        std::string contents;
        bool valid;
        const char* name;
        const char* description;
    } cases[] = {
        { "all three", "# c\nname: Soft\ndescription: Gentle.\npreset: 0,0.4,0,0.25,1,\n", true, "Soft", "Gentle." },
        { "Windows line ends, keys in any case", "Name: Soft\r\nPRESET: 0,0.4,0,0.25,1,\r\n", true, "Soft", "" },
        { "a pasted line alone is named after its file", "0,0.4,0,0.25,1,\n", true, "fallback", "" },
        { "a later format's field is passed over", "name: A\nauthor: me\npreset: 0,0,0,1,0,\n", true, "A", "" },
        { "no text", "name: A\ndescription: B\n", false, "", "" },
        { "two texts", "0,0,0,1,0,\npreset: 0,0,0,1,0,\n", false, "", "" },
        { "two names", "name: A\nname: B\n0,0,0,1,0,\n", false, "", "" },
        { "an empty name", "name:\n0,0,0,1,0,\n", false, "", "" },
        { "a name too long", "name: " + std::string(201, 'n') + "\n0,0,0,1,0,\n", false, "", "" },
        { "a line that is neither", "name: A\nhello world\n0,0,0,1,0,\n", false, "", "" },
        { "a value out of range", "name: A\npreset: 0,0,0,2,0,\n", false, "", "" },
        { "not text", std::string("name: A\n0,0,0,1,0,\n\0", 21), false, "", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Fresh for each case, so a name or description left by an earlier one cannot satisfy the
        // checks.
        fernhollowpresets::preset p;
        std::string why;
        EXPECT_EQ(readpreset(c.contents, "fallback", p, why), c.valid) << why;
        if (c.valid)
        {
            EXPECT_EQ(p.name, c.name);
            EXPECT_EQ(p.description, c.description);
        }
        else
        {
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(PresetFiles, TheUsersFolderFollowsXdgDataHome)
{
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied before setenv runs, because the pointer from getenv may not survive a change to the
    // environment. Afterwards saved is only compared with null, to tell an unset variable from an
    // empty one.
    const std::string keep = saved != nullptr ? saved : "";
    const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    setenv("XDG_DATA_HOME", "/data/here", 1);
    EXPECT_EQ(fernhollowpresets::userfolder(), "/data/here/Fernhollow/Presets");
    // A relative one counts as unset, as the XDG rules say.
    setenv("XDG_DATA_HOME", "relative", 1);
    // The fallback path is built from HOME, so it is fixed here to make the expected path the same
    // on every machine.
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(fernhollowpresets::userfolder(), "/home/someone/.local/share/Fernhollow/Presets");
    // The environment belongs to the whole process and later tests would see these values. The
    // checks above are EXPECT, not ASSERT, so a failure still reaches this restore.
    setenv("HOME", home.c_str(), 1);
    if (saved != nullptr)
        setenv("XDG_DATA_HOME", keep.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}
}
