#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <regex>

namespace
{
// Where the settings are with no XDG_CONFIG_HOME, as the test main leaves it.
juce::File settingsfile()
{
    return juce::File(juce::String(std::getenv("HOME"))).getChildFile(".config/Fernhollow/Fernhollow.settings");
}

juce::String scaledsettings(double scale)
{
    return "<?xml version=\"1.0\"?><PROPERTIES><VALUE name=\"UIScale\" val=\"" + juce::String(scale) +
           "\"/></PROPERTIES>";
}

struct Settings : ::testing::Test
{
    // Removes the whole folder, including anything else kept beside the settings, so this must run
    // in a home that belongs to the tests.
    void SetUp() override { settingsfile().getParentDirectory().deleteRecursively(); }
    void TearDown() override { settingsfile().getParentDirectory().deleteRecursively(); }

    static void write(const juce::String& text)
    {
        // SetUp() has removed the folder, and the file cannot be written without it.
        settingsfile().getParentDirectory().createDirectory();
        ASSERT_TRUE(settingsfile().replaceWithData(text.toRawUTF8(), text.getNumBytesAsUTF8()));
    }
};
}

TEST_F(Settings, MissingUnreadableOrMalformedFilesGiveNoScale)
{
    // Each temporary processor is gone by the end of its statement, so the next one reads the file
    // afresh. -1.0 stands for no stored scale.
    EXPECT_EQ(FernhollowAudioProcessor().ui_scale, -1.0);

    write("<?xml version=\"1.0\"?><PROPERTIES><VALUE name=\"UIScale\" val=");
    EXPECT_EQ(FernhollowAudioProcessor().ui_scale, -1.0);

    write("this is not xml at all");
    EXPECT_EQ(FernhollowAudioProcessor().ui_scale, -1.0);

    write("<?xml version=\"1.0\"?><PROPERTIES><VALUE name=\"uiscale\" val=\"3\"/></PROPERTIES>");
    EXPECT_EQ(FernhollowAudioProcessor().ui_scale, -1.0); // keys match exactly

    // A folder where the file should be cannot be read as one.
    settingsfile().deleteFile();
    // The write above left a regular file here, which has to go before a folder can take its name.
    settingsfile().createDirectory();
    EXPECT_EQ(FernhollowAudioProcessor().ui_scale, -1.0);
}

TEST_F(Settings, StoredScaleIsReadAndAPendingChangeIsWrittenOnDestruction)
{
    {
        FernhollowAudioProcessor p;
        p.set_ui_scale(3.0);
        EXPECT_FALSE(settingsfile().exists()); // written 3 s later, or now on destruction
    }
    ASSERT_TRUE(settingsfile().existsAsFile());
    auto xml = juce::parseXML(settingsfile());
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "PROPERTIES");
    EXPECT_EQ(xml->getChildByAttribute("name", "UIScale")->getStringAttribute("val"), "3.0");

    EXPECT_EQ(FernhollowAudioProcessor().ui_scale, 3.0);
}

TEST_F(Settings, StoringTheSameScaleDoesNotRewriteTheFile)
{
    // Laid out unlike JUCE would write it, so a rewrite shows.
    const juce::String text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>  <VALUE name=\"UIScale\" "
                              "val=\"2.0\"/>  </PROPERTIES>\n";
    write(text);
    {
        FernhollowAudioProcessor p;
        EXPECT_EQ(p.ui_scale, 2.0);
        // Equal to the value just read, so destruction must find nothing to write.
        p.set_ui_scale(2.0);
    }
    juce::MemoryBlock bytes;
    settingsfile().loadFileAsData(bytes);
    EXPECT_EQ(bytes.toString(), text);
}

namespace
{
std::string bytesof(const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData(bytes);
    return bytes.toString().toStdString();
}

// A well-formed file storing a scale of 3 and then further keys, padded with spaces to exactly
// the given size.
juce::String paddedsettings(size_t size, int keys = 0)
{
    std::string text = "<?xml version=\"1.0\"?>\n<PROPERTIES>\n  <VALUE name=\"UIScale\" val=\"3.0\"/>\n";
    for (int k = 0; k < keys; ++k)
        text += "  <VALUE name=\"k" + std::to_string(k) + "\" val=\"0\"/>\n";
    const std::string tail = "</PROPERTIES>\n";
    if (text.size() + tail.size() < size)
        text += std::string(size - text.size() - tail.size(), ' ');
    return juce::String(text + tail);
}
}

// Whatever sits where the settings file should be, loading a processor takes no longer than
// usual: a FIFO is never waited on, and an oversized file is not read. Such a file counts as
// absent and is left as it is until the user chooses a scale.
TEST_F(Settings, AnythingButASmallRegularFileIsNeitherWaitedOnNorReadNorReplaced)
{
    const auto path = settingsfile().getFullPathName().toStdString();
    enum class kind
    {
        fifo,
        folder,
        oversized,
        huge
    };
    const struct
    {
        kind what;
        const char* name;
    } rows[] = { { kind::fifo, "a FIFO" },
                 { kind::folder, "a folder" },
                 { kind::oversized, "one byte over 64 KB" },
                 { kind::huge, "20,000 keys" } };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        settingsfile().getParentDirectory().deleteRecursively();
        settingsfile().getParentDirectory().createDirectory();
        if (r.what == kind::fifo)
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else if (r.what == kind::folder)
            ASSERT_TRUE(settingsfile().createDirectory());
        else if (r.what == kind::oversized)
            write(paddedsettings(64 * 1024 + 1));
        else
            write(paddedsettings(0, 20000));
        const auto before = r.what == kind::fifo || r.what == kind::folder ? std::string() : bytesof(settingsfile());

        // The load runs on a thread of its own, so that a load that waits fails here instead of
        // hanging the suite: once the deadline has passed, writers that open and close the FIFO
        // let the waiting reader go, each time it opens it.
        auto load = std::async(std::launch::async, [] {
            FernhollowAudioProcessor p;
            return p.ui_scale;
        });
        const bool intime = load.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(intime) << "the load still waits after 5 s";
        if (! intime && r.what == kind::fifo)
            while (load.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
                if (const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                    ::close(fd);
        EXPECT_EQ(load.get(), -1.0);
        if (! intime)
            continue;

        // Untouched by the processor's life.
        struct stat st = {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (r.what == kind::fifo)
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        else if (r.what == kind::folder)
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        else
            EXPECT_EQ(bytesof(settingsfile()), before);

        // A scale the user chooses replaces what was there, except a folder.
        {
            FernhollowAudioProcessor p;
            p.set_ui_scale(2.0);
        }
        if (r.what == kind::folder)
            EXPECT_TRUE(settingsfile().isDirectory());
        else
            EXPECT_EQ(FernhollowAudioProcessor().ui_scale, 2.0);
    }

    // At the limit, the file is read.
    settingsfile().getParentDirectory().deleteRecursively();
    write(paddedsettings(64 * 1024));
    ASSERT_EQ(settingsfile().getSize(), 64 * 1024);
    EXPECT_EQ(FernhollowAudioProcessor().ui_scale, 3.0);
}

TEST(DebugLog, OneLineFollowsNineteenEmptyOnes)
{
    FernhollowAudioProcessor p;
    p.debug("hello");
    const auto text = p.get_debug_text();
    EXPECT_TRUE(text.startsWith(juce::String::repeatedString("\n", 19)));
    // Skips the 19 newlines that stand for the empty lines, leaving the twentieth.
    const auto line = text.substring(19).toStdString();
    // The hour has no leading zero: 9:05:07 matches, 09:05:07 does not. regex_match covers the
    // whole line, so a trailing newline would fail too.
    EXPECT_TRUE(std::regex_match(line, std::regex("([1-9]|1[0-9]|2[0-3]|0):[0-5][0-9]:[0-5][0-9] hello"))) << line;
}

TEST(DebugLog, KeepsTheLastTwentyLinesOldestFirst)
{
    FernhollowAudioProcessor p;
    for (int i = 1; i <= 25; ++i)
        p.debug("message " + juce::String(i));
    const auto lines = juce::StringArray::fromLines(p.get_debug_text());
    ASSERT_EQ(lines.size(), 20);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(lines[i].endsWith(" message " + juce::String(i + 6))) << lines[i];
    EXPECT_FALSE(p.get_debug_text().endsWith("\n"));
}

TEST(Layout, SameNonEmptySetOnBothSidesOnly)
{
    using set = juce::AudioChannelSet;
    struct row
    {
        set in;
        set out;
        bool ok;
        const char* what;
    };
    const row rows[] = {
        { set::stereo(), set::stereo(), true, "stereo" },
        { set::mono(), set::mono(), true, "mono" },
        { set::mono(), set::stereo(), false, "mono to stereo" },
        { set::create5point1(), set::create5point1(), true, "5.1" },
        { set::create5point1(), set::create6point0(), false, "5.1 against 6.0" },
        { set::ambisonic(1), set::ambisonic(1), true, "first-order ambisonics" },
        { set::ambisonic(1), set::quadraphonic(), false, "ambisonics against quad" },
        { set::disabled(), set::disabled(), false, "both disabled" },
    };
    FernhollowAudioProcessor p;
    for (const auto& r : rows)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(r.in);
        layout.outputBuses.add(r.out);
        EXPECT_EQ(p.isBusesLayoutSupported(layout), r.ok) << r.what;
    }

    // The key: off, mono, or the main's layout.
    const struct
    {
        set main, key;
        bool ok;
        const char* what;
    } keys[] = {
        { set::stereo(), set::disabled(), true, "stereo, key off" },
        { set::stereo(), set::mono(), true, "stereo, mono key" },
        { set::stereo(), set::stereo(), true, "stereo, stereo key" },
        { set::create5point1(), set::create5point1(), true, "5.1, 5.1 key" },
        { set::stereo(), set::create5point1(), false, "stereo, 5.1 key" },
        { set::create5point1(), set::stereo(), false, "5.1, stereo key" },
    };
    for (const auto& k : keys)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(k.main);
        layout.inputBuses.add(k.key);
        layout.outputBuses.add(k.main);
        EXPECT_EQ(p.isBusesLayoutSupported(layout), k.ok) << k.what;
    }

    juce::AudioProcessor::BusesLayout outputonly;
    outputonly.outputBuses.add(set::stereo());
    EXPECT_FALSE(p.isBusesLayoutSupported(outputonly));
}

TEST(Identity, Answers)
{
    FernhollowAudioProcessor p;
    EXPECT_EQ(p.getName(), "Fernhollow");
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_FALSE(p.isMidiEffect());
    EXPECT_TRUE(p.hasEditor());
    // The main input, then the key, off until a host turns it on.
    EXPECT_EQ(p.getBusCount(true), 2);
    EXPECT_EQ(p.getBusCount(false), 1);
    EXPECT_EQ(p.getBus(true, 1)->getName(), "Key");
    EXPECT_FALSE(p.getBus(true, 1)->isEnabled());
    EXPECT_EQ(p.getTotalNumInputChannels(), 2);
    EXPECT_EQ(p.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p.getChannelLayoutOfBus(true, 0), juce::AudioChannelSet::stereo());
    EXPECT_FALSE(p.canAddBus(true));
    EXPECT_FALSE(p.canRemoveBus(false));

    framewright_dsp& base = p;
    EXPECT_EQ(base.framewright_dsp::get_preset(0, ','), "[NOT IMPLEMENTED]");
}

// The settings folder is $XDG_CONFIG_HOME/Fernhollow when that names an absolute folder, and
// ~/.config/Fernhollow otherwise, as the XDG base directories have it; nothing else is read to
// find it, so a FIFO in place of ~/.config/user-dirs.dirs holds nothing up.
TEST_F(Settings, TheFolderIsXdgConfigHomeOrTheHomesConfig)
{
    const juce::File home(juce::String(std::getenv("HOME")));
    const auto xdg = home.getChildFile("xdg");
    xdg.getChildFile("Fernhollow").createDirectory();
    ASSERT_TRUE(xdg.getChildFile("Fernhollow/Fernhollow.settings").replaceWithText(scaledsettings(3.0)));
    write(scaledsettings(2.0));

    const struct
    {
        bool set;
        std::string value;
        double scale;
    } rows[] = { { false, "", 2.0 },
                 { true, "", 2.0 },
                 { true, "xdg", 2.0 }, // relative: not a base directory
                 { true, xdg.getFullPathName().toStdString(), 3.0 } };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.set ? "XDG_CONFIG_HOME=" + r.value : "no XDG_CONFIG_HOME");
        if (r.set)
            setenv("XDG_CONFIG_HOME", r.value.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(FernhollowAudioProcessor().ui_scale, r.scale);
    }
    unsetenv("XDG_CONFIG_HOME");

    const auto dirs = home.getChildFile(".config/user-dirs.dirs").getFullPathName().toStdString();
    ASSERT_EQ(mkfifo(dirs.c_str(), 0600), 0);
    auto load = std::async(std::launch::async, [] { return FernhollowAudioProcessor().ui_scale; });
    const bool intime = load.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(intime) << "the load waits on ~/.config/user-dirs.dirs";
    if (! intime)
        while (load.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            if (const int fd = ::open(dirs.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                ::close(fd);
    EXPECT_EQ(load.get(), 2.0);
    ::unlink(dirs.c_str());
    xdg.deleteRecursively();
}
