#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);

    // Tests never touch the user's own settings file: give them a home of their own.
    char pattern[] = "/tmp/fernhollow-test-home-XXXXXX";
    if (const char* home = mkdtemp(pattern))
    {
        setenv("HOME", home, 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    // Estimated FFTW plans, so that output is the same to the bit in every run; the tests of
    // measured plans lift this themselves.
    setenv("FERNHOLLOW_FFTW_ESTIMATE", "1", 1);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    juce::File(pattern).deleteRecursively();
    return result;
}
