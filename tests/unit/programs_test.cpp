/*
 * Exercises the table of 20 programs, the glide that moves the parameters when the program is
 * switched, and the one-line text form of a program. A switch starts a timer, and its callback
 * moves the parameters towards the target in 16 ticks; the tests call that callback themselves, so
 * progress is counted in ticks and not in time. Most checks compare two places that can differ:
 * the live parameters and the values stored in the table. A parameter change is stored in the
 * current program, except while a glide is moving that parameter.
 */
#include "harness.h"

namespace
{
// The live value as the host sees it, from 0 to 1, which may differ from what the program table
// holds. The id must exist: getParameter returns null for an unknown one.
float value(harness& h, const char* id)
{
    return h.p->parameterstate.getParameter(id)->getValue();
}

// The debug text keeps 20 lines, blank until used, so counting the non-empty ones gives the number
// of messages logged.
int debuglines(FernhollowAudioProcessor& p)
{
    int n = 0;
    for (const auto& line : juce::StringArray::fromLines(p.get_debug_text()))
        n += line.isNotEmpty() ? 1 : 0;
    return n;
}
}

TEST(Programs, BuiltInNames)
{
    harness h;
    ASSERT_EQ(h.p->getNumPrograms(), 20);
    EXPECT_EQ(h.p->getCurrentProgram(), 0);
    // After Default, the number is the index minus 7: index 1 is Program -6 and index 19 is
    // Program 12.
    const char* names[] = { "Default",    "Program -6", "Program -5", "Program -4", "Program -3",
                            "Program -2", "Program -1", "Program 0",  "Program 1",  "Program 2",
                            "Program 3",  "Program 4",  "Program 5",  "Program 6",  "Program 7",
                            "Program 8",  "Program 9",  "Program 10", "Program 11", "Program 12" };
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(h.p->getProgramName(i), names[i]) << i;
}

TEST(Programs, IndicesOutsideTheTableAreIgnored)
{
    harness h;
    EXPECT_EQ(h.p->getProgramName(-1), "");
    EXPECT_EQ(h.p->getProgramName(20), "");
    h.p->changeProgramName(20, "x");
    h.p->changeProgramName(-1, "x");
    h.p->setCurrentProgram(20);
    h.p->setCurrentProgram(-3);
    EXPECT_EQ(h.p->getCurrentProgram(), 0);
    EXPECT_FALSE(h.p->isTimerRunning());
    EXPECT_EQ(h.p->get_preset(25, ','), "");
    h.p->set_preset("0,1,1,1,1,", 20, ',', true);
    juce::MemoryBlock state;
    h.p->getStateInformation(state);
    // 432 bytes is the size of a fresh state; a name replaced by "x" would have made it shorter.
    EXPECT_EQ(state.getSize(), 432u);
}

TEST(Programs, LineBreaksInNamesBecomeSpaces)
{
    harness h;
    h.p->changeProgramName(4, "two\nlines\r\nhere");
    // \r and \n are replaced one by one, hence the two spaces. Names must stay on one line because
    // the saved state is read line by line.
    EXPECT_EQ(h.p->getProgramName(4), "two lines  here");
}

TEST(Programs, ChangesLandInTheCurrentProgramWhenNoGlideRuns)
{
    harness h;
    h.set("thresh", 0.3f);
    EXPECT_EQ(h.p->programs[0].values[0].load(), 0.3f);
    // The leading 0 is not the program's index: programs 3 and 6 are written with the same 0
    // further down.
    EXPECT_EQ(h.p->get_preset(0, ','), "0,0.3,0,1,0,");
}

// Googletest builds a new fixture, and so a new processor, for each test. Program 0 is current and
// keeps its defaults, 0, 0, 1, 0, so a switch to program 3 moves thresh up and transients down.
// Filling programs 3 and 4 touches the table alone, as neither is current.
struct Glide : ::testing::Test
{
    harness h;

    void SetUp() override
    {
        h.p->set_preset("0,0.5,0.5,0.5,0.5,", 3, ',', false);
        h.p->set_preset("0,1,1,0,1,", 4, ',', false);
    }

    void ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            h.p->timerCallback();
    }
};

TEST_F(Glide, SwitchingToTheCurrentProgramDoesNothing)
{
    h.p->undo_manager.beginNewTransaction("before");
    h.p->setCurrentProgram(0);
    // The old transaction name shows that no new undo step was begun.
    EXPECT_EQ(h.p->undo_manager.getCurrentTransactionName(), "before");
    EXPECT_FALSE(h.p->isTimerRunning());
    EXPECT_EQ(h.p->glidestage.load(), 0.0f);
}

// Each tick covers 36 % of the way that is left, so after n ticks 0.64^n of it remains. This never
// reaches the target by itself; the sixteenth tick, where 0.08 % would remain, sets the exact
// value instead. At 33 ms a tick the glide lasts about half a second.
TEST_F(Glide, LandsExactlyOnTheSixteenthTick)
{
    h.p->setCurrentProgram(3);
    EXPECT_EQ(h.p->getCurrentProgram(), 3);
    EXPECT_TRUE(h.p->isTimerRunning());
    EXPECT_EQ(h.p->getTimerInterval(), 33);
    EXPECT_EQ(h.p->undo_manager.getCurrentTransactionName(), "Changed preset to Program -4");

    ticks(15);
    // 0.64^15 of the way is left: 0.124 %.
    EXPECT_NEAR((0.5f - value(h, "thresh")) / 0.5f, 0.00124, 1e-5);
    EXPECT_NEAR((value(h, "transients") - 0.5f) / 0.5f, 0.00124, 1e-5);
    EXPECT_NE(value(h, "thresh"), 0.5f);
    EXPECT_TRUE(h.p->isTimerRunning());
    // The glide's own steps never overwrite either program.
    EXPECT_EQ(h.p->get_preset(3, ','), "0,0.5,0.5,0.5,0.5,");
    EXPECT_EQ(h.p->get_preset(0, ','), "0,0,0,1,0,");

    ticks(1);
    for (const char* id : { "thresh", "release", "transients", "rest" })
        EXPECT_EQ(value(h, id), 0.5f) << id;
    EXPECT_EQ(h.p->glidestage.load(), 0.0f);
    EXPECT_FALSE(h.p->isTimerRunning());
    // The empty name shows that the switch's undo step is closed, so later changes are not filed
    // under it.
    EXPECT_EQ(h.p->undo_manager.getCurrentTransactionName(), "");
    EXPECT_EQ(h.p->paramvalues[0].load(), 0.5f);
}

TEST_F(Glide, HostChangeDuringAGlideLeavesTheTargetAlone)
{
    h.p->setCurrentProgram(3);
    ticks(5);
    h.set("thresh", 0.9f);
    EXPECT_EQ(h.p->programs[3].values[0].load(), 0.5f);
    ticks(1);
    // The glide works from its start, its target and the stage, not from the present value, so the
    // host's 0.9 is overwritten. The sixth tick gives 0.5 x (1 - 0.0687) = 0.4656; a step from 0.9
    // would have given 0.756.
    EXPECT_NEAR(value(h, "thresh"), 0.5f * (1.0f - std::pow(0.64f, 6.0f)), 1e-6);
}

TEST_F(Glide, AGrabbedKnobLeavesTheGlideAndLandsInTheProgram)
{
    h.p->setCurrentProgram(3);
    ticks(3);
    // Marks release, index 1, as held by the user. From then on the ticks pass it by, and its
    // changes are stored in the target program as if no glide ran.
    h.p->glidetouched[1] = true;
    h.set("release", 0.8f);
    EXPECT_EQ(h.p->programs[3].values[1].load(), 0.8f);
    // With the 3 ticks before, this makes 16 and ends the glide for the other parameters.
    ticks(13);
    EXPECT_EQ(value(h, "release"), 0.8f);
    EXPECT_EQ(value(h, "thresh"), 0.5f);
    EXPECT_TRUE(h.p->glidetouched[1]);

    // The next switch glides release from where the user left it.
    h.p->setCurrentProgram(0);
    EXPECT_FALSE(h.p->glidetouched[1]);
    ticks(1);
    // One tick from 0.8 towards 0 leaves 0.8 x 0.64 = 0.512.
    EXPECT_NEAR(value(h, "release"), 0.8f + (0.0f - 0.8f) * 0.36f, 1e-6);
}

TEST_F(Glide, ASecondSwitchContinuesFromWhereTheGlideIs)
{
    h.p->setCurrentProgram(3);
    ticks(5);
    const float midway = value(h, "thresh");
    h.p->setCurrentProgram(4);
    // The stage is back at its full 1, so the second glide takes 16 ticks of its own whatever the
    // first had left. It starts at the midway value, about 0.446, and not at either program's
    // value, which would make the sound jump.
    EXPECT_EQ(h.p->glidestage.load(), 1.0f);
    ticks(1);
    EXPECT_NEAR(value(h, "thresh"), midway + (1.0f - midway) * 0.36f, 1e-6);
    ticks(14);
    EXPECT_NE(value(h, "thresh"), 1.0f);
    ticks(1);
    EXPECT_EQ(value(h, "thresh"), 1.0f);
    EXPECT_EQ(value(h, "transients"), 0.0f);
    EXPECT_FALSE(h.p->isTimerRunning());
}

TEST(PresetText, Writing)
{
    harness h;
    EXPECT_EQ(h.p->get_preset(0, ','), "0,0,0,1,0,");
    EXPECT_EQ(h.p->get_preset(0, ';'), "0;0;0;1;0;");
    // Numbers are written with six significant digits and switch to exponent form when tiny, so
    // the reader has to accept that form as well.
    h.p->set_preset("0,0.123456789,0.25,0.00005,1,", 6, ',', false);
    EXPECT_EQ(h.p->get_preset(6, ','), "0,0.123457,0.25,5e-05,1,");
}

// This check looks at the characters and at how the text begins and ends, not at whether the
// fields are numbers: "0,,,,," and "-.-," pass. Reading the values is a separate step that can
// still fail, so a true result does not promise that set_preset will take the text.
TEST(PresetText, Validity)
{
    harness h;
    struct row
    {
        const char* text;
        bool valid;
    };
    const row rows[] = {
        { "0,0,0,1,0,", true },
        { "  0,0,0,1,0,\n", true },
        { "0,0,0,1,0", false },
        { ",0,0,1,0,", false },
        { "0;0;0;1;0;", false },
        { "", false },
        { "   ", false },
        { "0,,,,,", true },
        { "-.-,", true },
        { "0,a,0,1,0,", false },
        { "0,0.5 ,0,1,0,", false },
        // Exponent form, which the writer uses for tiny values, can be pasted back.
        { "0,1e-05,0,1,0,", true },
        { "0,5E+00,0,1,0,", true },
    };
    for (const auto& r : rows)
        EXPECT_EQ(h.p->is_valid_preset_string(r.text, ','), r.valid) << '"' << r.text << '"';
}

TEST(PresetText, TinyValuesRoundTripThroughPaste)
{
    harness h;
    h.p->set_preset("0,0.00005,0,1,0,", 0, ',', false);
    const auto text = h.p->get_preset(0, ',');
    EXPECT_EQ(text, "0,5e-05,0,1,0,");
    EXPECT_TRUE(h.p->is_valid_preset_string(text, ','));
    // Resets the value first, so the final check can pass only if the pasted text was really read.
    h.p->set_preset("0,0,0,1,0,", 0, ',', false);
    h.p->set_preset(text, 0, ',', false);
    EXPECT_EQ(h.p->programs[0].values[0].load(), 5e-05f);
}

TEST(PresetText, ParsingTheCurrentProgramSetsTheParametersAtOnce)
{
    harness h;
    // The leading 7 and the 0.7 after the fourth value are both dropped: the program is written
    // back with a 0 in front and four values.
    h.p->set_preset("7,0.25,0.5,0.75,0.125,0.7,", 0, ',', false);
    EXPECT_FALSE(h.p->isTimerRunning());
    EXPECT_EQ(value(h, "thresh"), 0.25f);
    EXPECT_EQ(value(h, "release"), 0.5f);
    EXPECT_EQ(value(h, "transients"), 0.75f);
    EXPECT_EQ(value(h, "rest"), 0.125f);
    EXPECT_EQ(h.p->get_preset(0, ','), "0,0.25,0.5,0.75,0.125,");
}

// Values outside 0..1 stay in the program they were read into, the current one included, and
// in its texts; the parameters they are applied to keep to their range. So does the target of
// a glide to such a program, at its final tick.
TEST(PresetText, ValuesOutside0And1StayInTheCurrentProgram)
{
    harness h;
    h.p->set_preset("0,5,-3,1.5,-0.5,", 0, ',', false);
    EXPECT_EQ(h.p->get_preset(0, ','), "0,5,-3,1.5,-0.5,");
    EXPECT_EQ(value(h, "thresh"), 1.0f);
    EXPECT_EQ(value(h, "release"), 0.0f);
    EXPECT_EQ(value(h, "transients"), 1.0f);
    EXPECT_EQ(value(h, "rest"), 0.0f);

    // Program 3 is not current yet, so these values go into the table alone and reach the
    // parameters through the glide.
    h.p->set_preset("0,-2,4,-1,7,", 3, ',', false);
    h.p->setCurrentProgram(3);
    for (int tick = 0; tick < 16; ++tick)
        h.p->timerCallback();
    EXPECT_FALSE(h.p->isTimerRunning());
    // The last tick sets parameters limited to 0..1, and those limited values must not be stored
    // back over -2, 4, -1 and 7.
    EXPECT_EQ(h.p->get_preset(3, ','), "0,-2,4,-1,7,");
    EXPECT_EQ(value(h, "thresh"), 0.0f);
    EXPECT_EQ(value(h, "release"), 1.0f);
    EXPECT_EQ(value(h, "transients"), 0.0f);
    EXPECT_EQ(value(h, "rest"), 1.0f);

    // A change made afterwards lands in the program as usual.
    h.set("rest", 0.5f);
    EXPECT_EQ(h.p->programs[3].values[3].load(), 0.5f);
}

TEST(PresetText, AnotherProgramChangesOnlyInTheTable)
{
    harness h;
    h.p->set_preset("0,2,0,1,0,", 5, ',', false);
    EXPECT_EQ(h.p->get_preset(5, ','), "0,2,0,1,0,");
    EXPECT_EQ(value(h, "thresh"), 0.0f);
    EXPECT_EQ(h.p->get_preset(0, ','), "0,0,0,1,0,");
}

TEST(PresetText, AFailedParseRestoresTheProgramAndReportsOnlyWhenAsked)
{
    harness h;
    h.p->set_preset("0,0.25,0.25,0.25,0.25,", 2, ',', false);

    // The 0.5 is read before the empty field fails, so the old values have to be put back, not
    // merely left alone.
    h.p->set_preset("0,0.5,,", 2, ',', true);
    EXPECT_EQ(h.p->get_preset(2, ','), "0,0.25,0.25,0.25,0.25,");
    const auto lines = juce::StringArray::fromLines(h.p->get_debug_text());
    EXPECT_TRUE(lines[19].endsWith(" Error loading saved data: stof")) << lines[19];
    EXPECT_TRUE(lines[18].isEmpty());

    for (const char* bad : { "x,0,0,1,0,", "0,0,0,1", "", "0,abc,0,1,0," })
    {
        h.p->set_preset(bad, 2, ',', false);
        EXPECT_EQ(h.p->get_preset(2, ','), "0,0.25,0.25,0.25,0.25,") << bad;
    }
    // Still one message after four more failures, because those were made with reporting off.
    EXPECT_TRUE(h.p->get_debug_text().startsWith(juce::String::repeatedString("\n", 19)));
}

// The form a command line uses: it must know whether the text was taken, and a refused text
// changes nothing, not even the debug log.
TEST(PresetText, ApplyTellsWhetherTheTextWasTaken)
{
    harness h;
    h.p->set_preset("0,0.25,0.25,0.25,0.25,", 0, ',', false);
    // Stricter than is_valid_preset_string, which accepts "0,,,,,". The 1e99 has the form of a
    // number but does not fit a float.
    for (const char* bad : { "0,0.5,,1,0,", "0,,,,,", "0,0.5,0.25,1,0", "0,0.5,abc,1,0,", "0,1e99,0,1,0,", "" })
    {
        EXPECT_FALSE(h.p->apply_preset(bad, 0, ',')) << bad;
        EXPECT_EQ(h.p->get_preset(0, ','), "0,0.25,0.25,0.25,0.25,") << bad;
        EXPECT_EQ(value(h, "thresh"), 0.25f) << bad;
    }
    EXPECT_EQ(debuglines(*h.p), 0);
    EXPECT_FALSE(h.p->apply_preset("0,0.5,0.5,0.5,0.5,", 20, ','));

    EXPECT_TRUE(h.p->apply_preset(" 0,0.5,1e-05,1,0.125,\n", 0, ','));
    EXPECT_EQ(value(h, "thresh"), 0.5f);
    EXPECT_EQ(value(h, "release"), 1e-05f);
    EXPECT_EQ(value(h, "transients"), 1.0f);
    EXPECT_EQ(value(h, "rest"), 0.125f);
}

TEST(PresetText, RestoreRunsOnceEvenWhenItsOwnTextCannotBeRead)
{
    harness h;
    // A subnormal value can come in through a parameter change; its text does not parse.
    h.set("thresh", 1e-40f);
    const float held = h.p->programs[0].values[0];
    // Makes sure the tiny value was not flushed to zero on the way in, which would leave nothing
    // to test.
    ASSERT_NE(held, 0.0f);
    // The 0.5 replaces the tiny value before "oops" fails. Putting it back by parsing its own text
    // would fail too, so this checks that the value returns exactly and that one message is
    // logged, not a second one from the restore.
    h.p->set_preset("0,0.5,oops,", 0, ',', true);
    EXPECT_EQ(h.p->programs[0].values[0].load(), held);
    EXPECT_EQ(h.p->programs[0].values[2].load(), 1.0f);
    EXPECT_EQ(debuglines(*h.p), 1);
}

// For a host whose controls are the truth (LV2): a switch applies the program at once and
// leaves no timer running; mid-glide, it ends the glide.
TEST_F(Glide, WhereTheHostsControlsAreTheTruthASwitchIsImmediate)
{
    h.p->setCurrentProgram(4);
    ticks(3);
    // Set three ticks into a glide, so the switch below has to end a running glide as well as skip
    // its own.
    h.p->host_controls_are_truth = true;
    h.p->setCurrentProgram(3);
    EXPECT_EQ(h.p->getCurrentProgram(), 3);
    EXPECT_FALSE(h.p->isTimerRunning());
    EXPECT_EQ(h.p->glidestage.load(), 0.0f);
    for (const char* id : { "thresh", "release", "transients", "rest" })
        EXPECT_EQ(value(h, id), 0.5f) << id;
    EXPECT_EQ(h.p->paramvalues[0].load(), 0.5f);
    // The abandoned target keeps its stored values, although the parameters never arrived there.
    EXPECT_EQ(h.p->get_preset(4, ','), "0,1,1,0,1,");
    // Changes land in the new program at once.
    h.set("rest", 0.25f);
    EXPECT_EQ(h.p->programs[3].values[3].load(), 0.25f);
}

// A preset the host loads names a program: it becomes current holding the live values, which
// stay as they are, with any glide stopped, so that the values the host's controls then set
// land in it.
TEST_F(Glide, AProgramSelectedForTheHostTakesTheLiveValues)
{
    h.p->setCurrentProgram(4);
    ticks(3);
    // After three ticks towards 1 this is 1 - 0.64^3, about 0.738. Program 3 held 0.5 and is
    // overwritten with it, the reverse of a normal switch, where the program's values win.
    const float live = value(h, "thresh");
    h.p->select_program_for_host(3);
    EXPECT_EQ(h.p->getCurrentProgram(), 3);
    EXPECT_FALSE(h.p->isTimerRunning());
    EXPECT_EQ(value(h, "thresh"), live);
    EXPECT_EQ(h.p->programs[3].values[0].load(), live);
    h.set("thresh", 0.75f);
    EXPECT_EQ(h.p->programs[3].values[0].load(), 0.75f);
    EXPECT_EQ(h.p->get_preset(4, ','), "0,1,1,0,1,");
    h.p->select_program_for_host(20);
    EXPECT_EQ(h.p->getCurrentProgram(), 3);
}
