/*
 * Checks the saved state by writing it from one processor and loading it into the same or another
 * one, often after editing the text in between. The state is plain text: a format number, the
 * index of the current program, then a name line and a values line for each of the 20 programs, an
 * optional line for the Key switch and a closing NUL. Because lines are found by position, one
 * line too many or too few would move everything after it. Loading applies the current program at
 * once, without a glide.
 */
#include "harness.h"

namespace
{
std::string save(FernhollowAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    // Built with an explicit length so that the closing NUL is kept and counted.
    return std::string((const char*) block.getData(), block.getSize());
}

void load(FernhollowAudioProcessor& p, const std::string& bytes)
{
    p.setStateInformation(bytes.data(), (int) bytes.size());
}

// Turns edited text into a complete state: the processor writes a closing NUL and counts it in the
// size.
std::string withzero(std::string text)
{
    text.push_back('\0');
    return text;
}

int debuglines(FernhollowAudioProcessor& p)
{
    int n = 0;
    for (const auto& line : juce::StringArray::fromLines(p.get_debug_text()))
        n += line.isNotEmpty() ? 1 : 0;
    return n;
}

// Written out here independently of the processor, so that a change in the format fails the test
// instead of changing both sides.
std::string freshtext()
{
    std::string text = "0\n0\nDefault\n0,0,0,1,0,\n";
    for (int i = 1; i < 20; ++i)
        text += "Program " + std::to_string(i - 7) + "\n0,0,0,1,0,\n";
    return text;
}
}

TEST(State, FreshStateIs432Bytes)
{
    harness h;
    const auto bytes = save(*h.p);
    // The two header lines and program 0 take 23 characters, the other 19 programs 408, and the
    // NUL makes 432.
    EXPECT_EQ(bytes.size(), 432u);
    EXPECT_EQ(bytes, withzero(freshtext()));
}

TEST(State, RoundTripIntoAnotherInstance)
{
    harness a;
    a.p->changeProgramName(0, juce::String::fromUTF8("Grüße ✓"));
    a.p->changeProgramName(19, juce::String::fromUTF8("日本語の名前"));
    a.p->set_preset("0,0.1,0.2,0.3,0.4,", 7, ',', false);
    // Covers what could get lost in text: a value above 1 and one written in exponent form. The
    // names above do the same for UTF-8.
    a.p->set_preset("0,2,0.5,0.00005,1,", 19, ',', false);
    a.p->setCurrentProgram(7);
    // Completes the glide to program 7, so that the live parameters match the program being saved.
    for (int i = 0; i < 16; ++i)
        a.p->timerCallback();
    const auto bytes = save(*a.p);

    harness b;
    load(*b.p, bytes);
    EXPECT_EQ(b.p->getCurrentProgram(), 7);
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_EQ(b.p->getProgramName(i), a.p->getProgramName(i)) << i;
        EXPECT_EQ(b.p->get_preset(i, ','), a.p->get_preset(i, ',')) << i;
    }
    EXPECT_EQ(b.p->getProgramName(19), juce::String::fromUTF8("日本語の名前"));
    const float expected[] = { 0.1f, 0.2f, 0.3f, 0.4f };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(b.p->parameterstate.getParameter(b.p->params.defs[i].id)->getValue(), expected[i]);
    EXPECT_EQ(save(*b.p), bytes);
    EXPECT_EQ(debuglines(*b.p), 0);
}

TEST(State, AnyFormatNumberIsAccepted)
{
    harness h;
    auto text = freshtext();
    // Changes the format number on the first line; the values edited next are those of program 0,
    // the first match.
    text[0] = '3';
    text.replace(text.find("0,0,0,1,0,"), 10, "0,0.5,0,1,0,");
    load(*h.p, withzero(text));
    EXPECT_EQ(h.p->programs[0].values[0].load(), 0.5f);
    EXPECT_EQ(debuglines(*h.p), 0);
}

// A header that cannot be used must stop the load before any program is touched. The headers cover
// a format that is no number, an index that is no number, and indices just outside 0..19; the
// empty one stands for a state of no bytes.
TEST(State, BadHeaderChangesNothingAndLogsOneLine)
{
    for (std::string header : { "x\n0\n", "0\ny\n", "0\n20\n", "0\n-1\n", "" })
    {
        SCOPED_TRACE(header);
        harness h;
        h.p->changeProgramName(2, "mine");
        const auto before = save(*h.p);
        auto text = freshtext();
        // The four characters replaced are "0\n0\n", the format and index lines.
        text.replace(0, 4, header);
        // Makes program 0 differ from what the processor holds; otherwise a load that wrongly went
        // ahead could pass unnoticed.
        text.replace(text.find("Default"), 7, "Changed");
        load(*h.p, header.empty() ? std::string() : withzero(text));
        EXPECT_EQ(save(*h.p), before);
        EXPECT_EQ(debuglines(*h.p), 1);
        EXPECT_TRUE(h.p->get_debug_text().contains("Error loading saved data")) << h.p->get_debug_text();
    }
}

TEST(State, BadProgramLineKeepsItsValuesUnderItsNewName)
{
    harness h;
    h.p->set_preset("0,0.5,0.5,0.5,0.5,", 5, ',', false);
    auto text = freshtext();
    const auto at = text.find("Program -2\n0,0,0,1,0,");
    // 21 is the 10 characters of the name, the line break and the 10 of the values. Program -2 has
    // index 5, whose values were set to 0.5 above, so values that were kept can be told from
    // defaults.
    text.replace(at, 21, "Renamed\n0,abc,0,1,0,");
    load(*h.p, withzero(text));
    EXPECT_EQ(h.p->getProgramName(5), "Renamed");
    EXPECT_EQ(h.p->get_preset(5, ','), "0,0.5,0.5,0.5,0.5,");
    EXPECT_EQ(debuglines(*h.p), 1);
    EXPECT_TRUE(h.p->get_debug_text().endsWith("Error loading saved data: stof"));
}

TEST(State, TruncatedStateEmptiesTheMissingNames)
{
    harness h;
    auto text = freshtext();
    text = text.substr(0, text.find("Program 0\n")); // programs 0..6 only
    load(*h.p, withzero(text));
    EXPECT_EQ(h.p->getProgramName(6), "Program -1");
    EXPECT_EQ(h.p->getProgramName(7), "");
    EXPECT_EQ(h.p->get_preset(19, ','), "0,0,0,1,0,");
    // Programs 7 to 19 are missing, 13 in all, and each logs one failure and keeps its old values.
    EXPECT_EQ(debuglines(*h.p), 13);
}

TEST(State, SavedDuringAGlideHoldsTheTarget)
{
    harness h;
    h.p->set_preset("0,0.5,0.5,0.5,0.5,", 3, ',', false);
    h.p->setCurrentProgram(3);
    for (int i = 0; i < 4; ++i)
        h.p->timerCallback();
    const auto bytes = save(*h.p);

    harness other;
    load(*other.p, bytes);
    // After four ticks the live value is only about 0.416, so 0.5 can come only from the stored
    // program.
    EXPECT_EQ(other.p->parameterstate.getParameter("thresh")->getValue(), 0.5f);
}

TEST(State, LoadingAppliesTheCurrentProgramAtOnceEvenDuringAGlide)
{
    harness source;
    source.p->set_preset("0,0.75,0.25,0.5,0.5,", 9, ',', false);
    source.p->setCurrentProgram(9);
    for (int i = 0; i < 16; ++i)
        source.p->timerCallback();
    const auto bytes = save(*source.p);

    harness h;
    h.p->set_preset("0,1,1,1,1,", 2, ',', false);
    h.p->setCurrentProgram(2);
    // One tick puts the glide to program 2 in progress. The load has to stop it, or later ticks
    // would pull the parameters away from the loaded values.
    h.p->timerCallback();
    load(*h.p, bytes);
    EXPECT_FALSE(h.p->isTimerRunning());
    EXPECT_EQ(h.p->getCurrentProgram(), 9);
    EXPECT_EQ(h.p->parameterstate.getParameter("thresh")->getValue(), 0.75f);
    EXPECT_EQ(h.p->paramvalues[0].load(), 0.75f);

    // Later changes land in the loaded program again.
    h.set("rest", 0.125f);
    // This would fail if the glide still counted as running, because changes made during one are
    // not stored.
    EXPECT_EQ(h.p->programs[9].values[3].load(), 0.125f);
}

TEST(State, ALineBreakInANameCannotShiftTheState)
{
    harness h;
    h.p->changeProgramName(3, "first\nsecond");
    const auto bytes = save(*h.p);
    harness other;
    load(*other.p, bytes);
    EXPECT_EQ(other.p->getProgramName(3), "first second");
    // With the break kept, "second" would be read as the values of program 3 and each later line
    // would land one place off.
    EXPECT_EQ(other.p->getProgramName(4), "Program -3");
    EXPECT_EQ(debuglines(*other.p), 0);
}

TEST(State, NotANumberIsRefusedLikeAnyUnreadableValue)
{
    // Found by fuzzing: a "nan" gain in a program line used to reach the engine.
    harness h;
    h.prepare(44100.0);
    auto text = freshtext();
    // stof reads "nan0.3" as NaN and ignores the rest, so without a test of its own this field
    // would count as read.
    text.replace(text.find("Default\n0,0,0,1,0,"), 18, "Default\n0,0.1,0.2,nan0.3,0.4,");
    load(*h.p, withzero(text));
    EXPECT_EQ(h.p->get_preset(0, ','), "0,0,0,1,0,");
    EXPECT_EQ(debuglines(*h.p), 1);
    // One bad gain would spread through the output, so the whole run is checked for finite
    // samples.
    for (float v : h.run(noise(4096), 512))
        ASSERT_TRUE(std::isfinite(v));

    h.p->set_preset("0,nan,0,1,0,", 0, ',', false);
    EXPECT_EQ(h.p->get_preset(0, ','), "0,0,0,1,0,");
    // Infinite values are numbers: the parameters hold them to their range, and the
    // current program follows its parameters.
    h.p->set_preset("0,inf,0,-inf,0,", 0, ',', false);
    EXPECT_EQ(h.p->get_preset(0, ','), "0,1,0,0,0,");
    EXPECT_EQ(h.p->parameterstate.getParameter("thresh")->getValue(), 1.0f);
    EXPECT_EQ(h.p->parameterstate.getParameter("transients")->getValue(), 0.0f);
}

// The Key switch rides after the programs, only when on: a state with it off is the state of
// every earlier version, a state with it on holds the same programs line for line, and a state
// without the line (an earlier version's) turns the switch off.
TEST(State, TheKeySwitchIsALineAfterTheProgramsWhenOn)
{
    harness a;
    a.p->set_preset("0,0.1,0.2,0.3,0.4,", 3, ',', false);
    const auto off = save(*a.p);
    a.set(FernhollowAudioProcessor::keyid, 1.0f);
    EXPECT_TRUE(a.p->keyon.load());
    const auto on = save(*a.p);
    // The earlier text, then one line.
    ASSERT_EQ(on.substr(0, off.size() - 1), off.substr(0, off.size() - 1));
    EXPECT_EQ(on.substr(off.size() - 1), withzero("key on\n"));

    harness b;
    load(*b.p, on);
    EXPECT_TRUE(b.p->keyon.load());
    EXPECT_EQ(b.p->parameterstate.getParameter(FernhollowAudioProcessor::keyid)->getValue(), 1.0f);
    EXPECT_EQ(save(*b.p), on);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(b.p->get_preset(i, ','), a.p->get_preset(i, ',')) << i;

    // Loaded while the switch is on, so a missing line has to turn it off actively and not just
    // leave it as it was.
    load(*b.p, off);
    EXPECT_FALSE(b.p->keyon.load());
    EXPECT_EQ(save(*b.p), off);
    load(*b.p, withzero(freshtext()));
    EXPECT_FALSE(b.p->keyon.load());
    EXPECT_EQ(debuglines(*b.p), 0);
}
