/*
 * Derives the plug-in, UI and state property URIs from one base, JucePlugin_LV2URI: changing it
 * orphans saved states.
 */
#include "instance.h"

namespace fernhollowlv2
{
juce::String pluginuri()
{
    return JucePlugin_LV2URI;
}

juce::String uiuri()
{
    return pluginuri() + "#ui";
}

juce::String statekey()
{
    return pluginuri() + "#state";
}

juce::String oldstatekey()
{
    return pluginuri() + ":StateString";
}

juce::String programkey()
{
    return pluginuri() + ":Program";
}
}
