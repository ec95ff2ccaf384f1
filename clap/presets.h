#pragma once

// The presets a CLAP host's browser shows: the preset-discovery factory with one provider for
// the factory presets installed with the module and the user's folder (presets.cpp). Loading
// one is the preset-load extension of the instance.

#include "clap_ext.h"

namespace fernhollowclap
{
const clap_preset_discovery_factory_t& presetdiscoveryfactory();
}
