// Writes the LV2 bundle's description (manifest.ttl, dsp.ttl, ui.ttl, presets.ttl) from the
// port table, the processor's own names and programs, and the factory preset files, at build
// time.
//
//   fernhollow-lv2-description <bundle folder> <binary file name> [<factory presets folder>]

#include "instance.h"

#include "framewright_dsp.h"
#include "presetfiles.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>
#include <vector>

namespace
{
using namespace fernhollowlv2;

// A float as Turtle reads a float (a decimal point always), in the fewest digits that read back
// as the same float.
std::string decimal(float value)
{
    // Nine significant digits are enough for any finite float to survive the round trip, so the
    // loop ends with a match at the latest there. 0.1f stops at six digits as "0.1"; one third
    // needs eight, "0.33333334".
    std::string text;
    for (int digits = 6; digits <= 9; ++digits)
    {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << std::setprecision(digits) << value;
        text = out.str();
        if (std::strtof(text.c_str(), nullptr) == value)
            break;
    }
    // Whole numbers print without a point: 20 becomes "20.0", while "0.5" and "1e-05" stay as they
    // are.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

std::string quoted(const juce::String& text)
{
    // Backslashes go first; the other way round, the ones added before quotes would be doubled and
    // the quote would end the string early. Nothing else is escaped, so the text must not contain
    // line breaks.
    return "\"" + text.replace("\\", "\\\\").replace("\"", "\\\"").toStdString() + "\"";
}

// Counts from 1, so program 0 is ":preset1". The manifest and presets.ttl both take the URI from
// here, which is what ties a preset's two entries together.
std::string presetsuri(int index)
{
    return (pluginuri() + ":preset" + juce::String(index + 1)).toStdString();
}

// A factory preset's URI, from its file's name: stable while the file keeps its name.
std::string factoryuri(const fernhollowpresets::preset& p)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path. The
    // next line cuts the extension by length alone, so the name has to end with it.
    auto name = p.path.substr(p.path.rfind('/') + 1);
    name = name.substr(0, name.size() - std::strlen(fernhollowpresets::extension));
    // "Warm Pad" becomes "Warm-Pad". File names that differ only in such characters would share a
    // URI, so they must differ in a letter or digit. The cast matters because isalnum is undefined
    // for negative char values, which bytes of UTF-8 text can be.
    for (auto& c : name)
        if (! std::isalnum((unsigned char) c))
            c = '-';
    return (pluginuri() + ":factory-").toStdString() + name;
}

// Prefixes hold only within one Turtle document, so every writer puts this block first.
const char* prefixes = "@prefix atom:  <http://lv2plug.in/ns/ext/atom#> .\n"
                       "@prefix bufs:  <http://lv2plug.in/ns/ext/buf-size#> .\n"
                       "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
                       "@prefix foaf:  <http://xmlns.com/foaf/0.1/> .\n"
                       "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
                       "@prefix opts:  <http://lv2plug.in/ns/ext/options#> .\n"
                       "@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .\n"
                       "@prefix pprop: <http://lv2plug.in/ns/ext/port-props#> .\n"
                       "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
                       "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                       "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
                       "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                       "@prefix ui:    <http://lv2plug.in/ns/extensions/ui#> .\n"
                       "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
                       "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n"
                       "@prefix xsd:   <http://www.w3.org/2001/XMLSchema#> .\n\n";

// A host reads the manifest to discover what the bundle offers, so it only names each plug-in, UI
// and preset and points to the file with the details. The URIs and labels come from the same calls
// as in the other writers; an entry that differed here would lead to nothing.
void writemanifest(std::ostream& os, const std::string& binary, juce::AudioProcessor& processor,
                   const std::vector<fernhollowpresets::preset>& factory)
{
    const auto uri = pluginuri().toStdString();
    os << prefixes;
    os << "<" << uri << ">\n\ta lv2:Plugin ;\n\tlv2:binary <" << binary << "> ;\n\trdfs:seeAlso <dsp.ttl> .\n\n";
    os << "<" << uiuri() << ">\n\ta ui:X11UI ;\n\tlv2:binary <" << binary << "> ;\n\trdfs:seeAlso <ui.ttl> .\n\n";
    for (int i = 0; i < processor.getNumPrograms(); ++i)
        os << "<" << presetsuri(i) << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << uri << "> ;\n\trdfs:label "
           << quoted(processor.getProgramName(i)) << " ;\n\trdfs:seeAlso <presets.ttl> .\n\n";
    for (const auto& p : factory)
        os << "<" << factoryuri(p) << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << uri << "> ;\n\trdfs:label "
           << quoted(juce::String::fromUTF8(p.name.c_str())) << " ;\n\trdfs:seeAlso <presets.ttl> .\n\n";
}

// Writes the plug-in itself: its header, then a single lv2:port list, then the three port groups
// that list refers to. Each port block ends by opening the next one with "] , [", so a new port
// has to go before the key switch, which closes the list. The indices must agree with the port
// numbers the plug-in's binary uses.
void writedsp(std::ostream& os, juce::AudioProcessor& processor)
{
    const auto uri = pluginuri().toStdString();
    os << prefixes;
    os << "<" << uri << ">\n"
       << "\ta lv2:Plugin , lv2:" << FERNHOLLOW_LV2_CLASS << " ;\n"
       << "\tui:ui <" << uiuri() << "> ;\n"
       << "\tdoap:name " << quoted(JucePlugin_Name) << " ;\n"
       << "\tdoap:license <" << FERNHOLLOW_LV2_LICENSE << "> ;\n"
       << "\tdoap:maintainer [\n\t\tfoaf:name " << quoted(JucePlugin_Manufacturer) << " ;\n"
       << "\t\tfoaf:homepage <" << JucePlugin_ManufacturerWebsite << "> ;\n";
    if (std::string(FERNHOLLOW_LV2_EMAIL).size() > 0)
        os << "\t\tfoaf:mbox <mailto:" << FERNHOLLOW_LV2_EMAIL << "> ;\n";
    // The version code holds one byte per part: 0x010203 gives minor version 2 and micro version
    // 3. The major part is not written.
    os << "\t] ;\n"
       << "\tlv2:minorVersion " << ((JucePlugin_VersionCode >> 8) & 0xff) << " ;\n"
       << "\tlv2:microVersion " << (JucePlugin_VersionCode & 0xff) << " ;\n"
       << "\tlv2:optionalFeature lv2:hardRTCapable , urid:map , opts:options , bufs:boundedBlockLength ;\n"
       << "\topts:supportedOption bufs:maxBlockLength ;\n"
       << "\tlv2:extensionData state:interface ;\n"
       << "\tpg:mainInput <" << uri << "#input> ;\n"
       << "\tpg:mainOutput <" << uri << "#output> ;\n";

    // The audio ports as two stereo groups, so that hosts see a stereo input and output.
    const char* audiosymbols[] = { "audio_in_1", "audio_in_2", "audio_out_1", "audio_out_2" };
    // Both arrays are read by port index: 0 and 1 are the inputs, 2 and 3 the outputs, left before
    // right.
    const char* audionames[] = { "Input left", "Input right", "Output left", "Output right" };
    os << "\tlv2:port [\n";
    for (uint32_t p = 0; p < 4; ++p)
        os << "\t\ta lv2:AudioPort , lv2:" << (p < 2 ? "InputPort" : "OutputPort") << " ;\n"
           << "\t\tlv2:index " << p << " ;\n\t\tlv2:symbol \"" << audiosymbols[p] << "\" ;\n"
           << "\t\tlv2:name \"" << audionames[p] << "\" ;\n"
           << "\t\tpg:group <" << uri << (p < 2 ? "#input" : "#output") << "> ;\n"
           << "\t\tlv2:designation pg:" << (p % 2 == 0 ? "left" : "right") << " ;\n\t] , [\n";

    for (uint32_t c = 0; c < controlcount; ++c)
    {
        // The port table and the processor's parameters are matched by position alone, so both
        // must keep the same order; a parameter inserted in one of them would give the ports after
        // it the wrong names and defaults.
        const auto& port = control(c);
        auto* parameter = processor.getParameters()[(int) c];
        os << "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
           << "\t\tlv2:index " << firstcontrol + c << " ;\n"
           << "\t\tlv2:symbol \"" << port.symbol << "\" ;\n"
           << "\t\tlv2:name " << quoted(parameter->getName(100)) << " ;\n"
           << "\t\tlv2:default " << decimal(toport(c, parameter->getDefaultValue())) << " ;\n"
           << "\t\tlv2:minimum " << decimal(port.minimum) << " ;\n"
           << "\t\tlv2:maximum " << decimal(port.maximum) << " ;\n"
           << "\t\tunits:unit units:" << port.unit << " ;\n";
        // The gains' floor is shown as the parameters show it.
        if (port.floormeanszero && parameter->getText(0.0f, 100) == "Off")
            os << "\t\tlv2:scalePoint [\n\t\t\trdfs:label " << quoted(parameter->getText(0.0f, 100))
               << " ;\n\t\t\trdf:value " << decimal(port.minimum) << " ;\n\t\t] ;\n";
        os << "\t] , [\n";
    }
    // The maximum is the latency the processor reports at this moment, so it has to be prepared
    // before this function runs.
    os << "\t\ta lv2:OutputPort , lv2:ControlPort ;\n"
       << "\t\tlv2:index " << (uint32_t) latency << " ;\n"
       << "\t\tlv2:symbol \"latency\" ;\n\t\tlv2:name \"Latency\" ;\n"
       << "\t\tlv2:designation lv2:latency ;\n"
       << "\t\tlv2:portProperty lv2:reportsLatency , lv2:integer , pprop:notOnGUI ;\n"
       << "\t\tlv2:minimum 0.0 ;\n\t\tlv2:maximum " << decimal((float) processor.getLatencySamples()) << " ;\n"
       << "\t\tunits:unit units:frame ;\n\t] , [\n";

    // The key: a side-chain pair a host may leave unconnected, and the switch that reads it.
    const char* keysymbols[] = { "key_in_1", "key_in_2" };
    const char* keynames[] = { "Key left", "Key right" };
    // The right key port's index is computed as keyleft + 1, so the two must stay neighbours in
    // the port numbering.
    for (uint32_t k = 0; k < 2; ++k)
        os << "\t\ta lv2:AudioPort , lv2:InputPort ;\n"
           << "\t\tlv2:index " << (uint32_t) keyleft + k << " ;\n\t\tlv2:symbol \"" << keysymbols[k] << "\" ;\n"
           << "\t\tlv2:name \"" << keynames[k] << "\" ;\n"
           << "\t\tlv2:portProperty lv2:isSideChain , lv2:connectionOptional ;\n"
           << "\t\tpg:group <" << uri << "#key> ;\n"
           << "\t\tlv2:designation pg:" << (k == 0 ? "left" : "right") << " ;\n\t] , [\n";
    // The last block of the list: it ends with "] ." instead of "] , [", which also ends the
    // statement about the plug-in. What follows describes new subjects.
    os << "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
       << "\t\tlv2:index " << (uint32_t) keyswitch << " ;\n"
       << "\t\tlv2:symbol \"key\" ;\n\t\tlv2:name \"Key\" ;\n"
       << "\t\tlv2:portProperty lv2:toggled , lv2:integer ;\n"
       << "\t\tlv2:default " << decimal(0.0f) << " ;\n\t\tlv2:minimum " << decimal(0.0f) << " ;\n"
       << "\t\tlv2:maximum " << decimal(1.0f) << " ;\n\t] .\n\n";

    os << "<" << uri << "#key>\n\ta pg:StereoGroup , pg:InputGroup ;\n\tlv2:symbol \"key\" ;\n"
       << "\tlv2:name \"Key\" ;\n\tpg:sideChainOf <" << uri << "#input> .\n\n";

    // These names must match the pg:group, pg:mainInput and pg:mainOutput references above, which
    // are built from the same URI and suffix.
    for (const bool input : { true, false })
        os << "<" << uri << (input ? "#input" : "#output")
           << ">\n\ta pg:StereoGroup , pg:" << (input ? "InputGroup" : "OutputGroup") << " ;\n\tlv2:symbol \""
           << (input ? "input" : "output") << "\" ;\n\tlv2:name \"" << (input ? "Input" : "Output") << "\" .\n\n";
}

// Asks the host to notify the UI of each control port's value as a plain float. Ports are named by
// symbol, taken from the same table as in dsp.ttl; the latency and key ports are not among them.
void writeui(std::ostream& os)
{
    os << prefixes;
    os << "<" << uiuri() << ">\n"
       << "\tlv2:requiredFeature ui:parent ;\n"
       << "\tlv2:optionalFeature ui:idleInterface , ui:resize , ui:noUserResize , ui:touch , urid:map ,\n"
       << "\t\t<http://lv2plug.in/ns/ext/instance-access> ;\n"
       << "\tlv2:extensionData ui:idleInterface ;\n";
    os << "\tui:portNotification";
    for (uint32_t c = 0; c < controlcount; ++c)
        os << (c == 0 ? " [\n" : " , [\n") << "\t\tui:plugin <" << pluginuri() << "> ;\n\t\tlv2:symbol \""
           << control(c).symbol << "\" ;\n\t\tui:protocol ui:floatProtocol ;\n\t]";
    os << " .\n";
}

// Writes two kinds of preset. A program's preset carries its port values and, as state, the
// program's number, counted from 0; a factory preset has port values only.
void writepresets(std::ostream& os, juce::AudioProcessor& processor, const std::vector<fernhollowpresets::preset>& factory)
{
    os << prefixes;
    auto& parameters = processor.getParameters();
    for (int i = 0; i < processor.getNumPrograms(); ++i)
    {
        os << "<" << presetsuri(i) << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << pluginuri() << "> ;\n"
           << "\trdfs:label " << quoted(processor.getProgramName(i)) << " ;\n\tlv2:port";
        // The program's values, as its preset text holds them (the format number first).
        auto* framework = dynamic_cast<framewright_dsp*>(&processor);
        // A processor that is not a framewright_dsp yields an empty text, hence no fields, and
        // each port then gets its parameter's default.
        const auto preset = framework != nullptr ? framework->get_preset(i, ',') : juce::String();
        const auto fields = juce::StringArray::fromTokens(preset, ",", "");
        for (uint32_t c = 0; c < controlcount; ++c)
        {
            // Field 0 is the format number, so control c is in field c + 1: control 0 reads field
            // 1. A text that is too short leaves the remaining controls at their defaults. Either
            // way the value is a parameter value, which toport() converts to the port's units.
            const float value = fields.size() > (int) c + 1 ? fields[(int) c + 1].getFloatValue()
                                                            : parameters[(int) c]->getDefaultValue();
            os << (c == 0 ? " [\n" : " , [\n") << "\t\tlv2:symbol \"" << control(c).symbol << "\" ;\n"
               << "\t\tpset:value " << decimal(toport(c, value)) << " ;\n\t]";
        }
        os << " ;\n\tstate:state [\n\t\t<" << programkey() << "> \"" << i << "\"^^xsd:int ;\n\t] .\n\n";
    }
    // The factory presets carry their port values alone: the current program stays, takes the
    // values as the host sets the ports, and so the host's controls, the editor and the sound
    // agree.
    for (const auto& p : factory)
    {
        os << "<" << factoryuri(p) << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << pluginuri() << "> ;\n"
           << "\trdfs:label " << quoted(juce::String::fromUTF8(p.name.c_str())) << " ;\n";
        if (! p.description.empty())
            os << "\trdfs:comment " << quoted(juce::String::fromUTF8(p.description.c_str())) << " ;\n";
        os << "\tlv2:port";
        // Indexed without a check, so a preset must hold at least controlcount values, in the port
        // table's order.
        for (uint32_t c = 0; c < controlcount; ++c)
            os << (c == 0 ? " [\n" : " , [\n") << "\t\tlv2:symbol \"" << control(c).symbol << "\" ;\n"
               << "\t\tpset:value " << decimal(toport(c, p.values[c])) << " ;\n\t]";
        os << " .\n\n";
    }
}
}

// Reads the factory presets, prepares a processor to question, then writes the four files. Returns
// 2 for a wrong argument count, 1 when a preset was skipped or a file could not be written, and 0
// otherwise.
int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
    {
        std::cerr << "usage: " << argv[0] << " <bundle folder> <binary file name> [<factory presets folder>]\n";
        return 2;
    }
    // A factory preset that cannot be read fails the build: it would be missing from hosts.
    std::vector<fernhollowpresets::preset> factory;
    // Without a folder the list stays empty and the writers leave the factory presets out.
    if (argc == 4)
    {
        std::vector<std::string> skipped;
        factory = fernhollowpresets::readfolder(argv[3], &skipped);
        // Every reason is printed before giving up, so one build shows all the presets that need
        // attention.
        for (const auto& why : skipped)
            std::cerr << argv[0] << ": " << why << "\n";
        if (! skipped.empty())
            return 1;
    }
    // The processor's fixed FFT plans: nothing is measured at build time.
    setenv("FERNHOLLOW_FFTW_ESTIMATE", "1", 1);
    // Declared before the processor so that it is destroyed after it: JUCE has to be running for
    // the processor's whole life.
    const juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<juce::AudioProcessor> processor(createPluginFilter());
    // The latency is known once prepared.
    processor->prepareToPlay(44100.0, defaultblocklength);

    const std::string bundle = argv[1];
    // Builds the whole text in memory first, so it can be compared with the file on disk. The
    // classic locale keeps digit grouping out of the numbers: an index of 1000 must not become
    // "1,000".
    const auto write = [&](const char* name, auto&& writer) {
        const auto path = bundle + "/" + name;
        std::ostringstream text;
        text.imbue(std::locale::classic());
        writer(text);
        // Written only when it changes, so that hosts and make see no new bundle needlessly.
        std::ifstream old(path, std::ios::binary);
        std::ostringstream oldtext;
        oldtext << old.rdbuf();
        // A missing file leaves the stream in a failed state, so it counts as changed and is
        // written.
        if (old && oldtext.str() == text.str())
            return true;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text.str();
        return (bool) out;
    };
    bool ok = write("manifest.ttl", [&](std::ostream& os) { writemanifest(os, argv[2], *processor, factory); });
    // The call stands before "&& ok" so that it runs even after an earlier failure; with the
    // operands swapped, one failed file would keep the later ones from being written.
    ok = write("dsp.ttl", [&](std::ostream& os) { writedsp(os, *processor); }) && ok;
    ok = write("ui.ttl", [&](std::ostream& os) { writeui(os); }) && ok;
    ok = write("presets.ttl", [&](std::ostream& os) { writepresets(os, *processor, factory); }) && ok;
    return ok ? 0 : 1;
}
