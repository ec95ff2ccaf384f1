#pragma once

// The CLAP extensions that the installed CLAP 1.1 headers lack, declared from their published
// definitions: only the parts this project uses. Where a newer header set provides an
// extension, its own header is used instead, so the two never clash.

#include <clap/plugin.h>
#include <clap/string-sizes.h>

#ifdef __cplusplus
extern "C"
{
#endif

//==============================================================================
// clap.tail: the plug-in's tail in samples; INT32_MAX or more means an endless tail.
#if __has_include(<clap/ext/tail.h>)
#include <clap/ext/tail.h>
#else
static CLAP_CONSTEXPR const char CLAP_EXT_TAIL[] = "clap.tail";

typedef struct clap_plugin_tail
{
    // [main-thread, audio-thread]
    uint32_t(CLAP_ABI* get)(const clap_plugin_t* plugin);
} clap_plugin_tail_t;

typedef struct clap_host_tail
{
    // [audio-thread]
    void(CLAP_ABI* changed)(const clap_host_t* host);
} clap_host_tail_t;
#endif

//==============================================================================
// clap.audio-ports-config: named layouts of the main ports that the host selects from
// while the plug-in is inactive.
#if __has_include(<clap/ext/audio-ports-config.h>)
#include <clap/ext/audio-ports-config.h>
#else
static CLAP_CONSTEXPR const char CLAP_EXT_AUDIO_PORTS_CONFIG[] = "clap.audio-ports-config";

typedef struct clap_audio_ports_config
{
    clap_id id;
    char name[CLAP_NAME_SIZE];

    uint32_t input_port_count;
    uint32_t output_port_count;

    bool has_main_input;
    uint32_t main_input_channel_count;
    const char* main_input_port_type;

    bool has_main_output;
    uint32_t main_output_channel_count;
    const char* main_output_port_type;
} clap_audio_ports_config_t;

typedef struct clap_plugin_audio_ports_config
{
    // [main-thread]
    uint32_t(CLAP_ABI* count)(const clap_plugin_t* plugin);
    // [main-thread]
    bool(CLAP_ABI* get)(const clap_plugin_t* plugin, uint32_t index, clap_audio_ports_config_t* config);
    // [main-thread & plugin-deactivated]
    bool(CLAP_ABI* select)(const clap_plugin_t* plugin, clap_id config_id);
} clap_plugin_audio_ports_config_t;

typedef struct clap_host_audio_ports_config
{
    // [main-thread]
    void(CLAP_ABI* rescan)(const clap_host_t* host);
} clap_host_audio_ports_config_t;
#endif

//==============================================================================
// clap.log: messages to the host's log.
#if __has_include(<clap/ext/log.h>)
#include <clap/ext/log.h>
#else
static CLAP_CONSTEXPR const char CLAP_EXT_LOG[] = "clap.log";

enum
{
    CLAP_LOG_DEBUG = 0,
    CLAP_LOG_INFO = 1,
    CLAP_LOG_WARNING = 2,
    CLAP_LOG_ERROR = 3,
    CLAP_LOG_FATAL = 4,
    CLAP_LOG_HOST_MISBEHAVING = 5,
    CLAP_LOG_PLUGIN_MISBEHAVING = 6,
};
typedef int32_t clap_log_severity;

typedef struct clap_host_log
{
    // [thread-safe]
    void(CLAP_ABI* log)(const clap_host_t* host, clap_log_severity severity, const char* msg);
} clap_host_log_t;
#endif

//==============================================================================
// clap.posix-fd-support: file descriptors watched by the host's event loop (level-triggered).
#if __has_include(<clap/ext/posix-fd-support.h>)
#include <clap/ext/posix-fd-support.h>
#else
static CLAP_CONSTEXPR const char CLAP_EXT_POSIX_FD_SUPPORT[] = "clap.posix-fd-support";

enum
{
    CLAP_POSIX_FD_READ = 1 << 0,
    CLAP_POSIX_FD_WRITE = 1 << 1,
    CLAP_POSIX_FD_ERROR = 1 << 2,
};
typedef uint32_t clap_posix_fd_flags_t;

typedef struct clap_plugin_posix_fd_support
{
    // [main-thread]
    void(CLAP_ABI* on_fd)(const clap_plugin_t* plugin, int fd, clap_posix_fd_flags_t flags);
} clap_plugin_posix_fd_support_t;

typedef struct clap_host_posix_fd_support
{
    // [main-thread]
    bool(CLAP_ABI* register_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    // [main-thread]
    bool(CLAP_ABI* modify_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    // [main-thread]
    bool(CLAP_ABI* unregister_fd)(const clap_host_t* host, int fd);
} clap_host_posix_fd_support_t;
#endif

//==============================================================================
// clap.surround: which speaker each channel of a surround port feeds.
#if __has_include(<clap/ext/surround.h>)
#include <clap/ext/surround.h>
#else
static CLAP_CONSTEXPR const char CLAP_EXT_SURROUND[] = "clap.surround/4";
// The draft's id, which hosts of the draft period still ask for; the same interface.
static CLAP_CONSTEXPR const char CLAP_EXT_SURROUND_COMPAT[] = "clap.surround.draft/4";
static CLAP_CONSTEXPR const char CLAP_PORT_SURROUND[] = "surround";

enum
{
    CLAP_SURROUND_FL = 0,
    CLAP_SURROUND_FR = 1,
    CLAP_SURROUND_FC = 2,
    CLAP_SURROUND_LFE = 3,
    CLAP_SURROUND_BL = 4,
    CLAP_SURROUND_BR = 5,
    CLAP_SURROUND_FLC = 6,
    CLAP_SURROUND_FRC = 7,
    CLAP_SURROUND_BC = 8,
    CLAP_SURROUND_SL = 9,
    CLAP_SURROUND_SR = 10,
    CLAP_SURROUND_TC = 11,
    CLAP_SURROUND_TFL = 12,
    CLAP_SURROUND_TFC = 13,
    CLAP_SURROUND_TFR = 14,
    CLAP_SURROUND_TBL = 15,
    CLAP_SURROUND_TBC = 16,
    CLAP_SURROUND_TBR = 17,
};

typedef struct clap_plugin_surround
{
    // [main-thread]
    bool(CLAP_ABI* is_channel_mask_supported)(const clap_plugin_t* plugin, uint64_t channel_mask);
    // Returns the number of entries stored. [main-thread]
    uint32_t(CLAP_ABI* get_channel_map)(const clap_plugin_t* plugin, bool is_input, uint32_t port_index,
                                        uint8_t* channel_map, uint32_t channel_map_capacity);
} clap_plugin_surround_t;

typedef struct clap_host_surround
{
    // [main-thread]
    void(CLAP_ABI* changed)(const clap_host_t* host);
} clap_host_surround_t;
#endif

//==============================================================================
// clap.ambisonic: the channel ordering and normalisation of an ambisonic port.
#if __has_include(<clap/ext/ambisonic.h>)
#include <clap/ext/ambisonic.h>
#else
static CLAP_CONSTEXPR const char CLAP_EXT_AMBISONIC[] = "clap.ambisonic/3";
static CLAP_CONSTEXPR const char CLAP_EXT_AMBISONIC_COMPAT[] = "clap.ambisonic.draft/3";
static CLAP_CONSTEXPR const char CLAP_PORT_AMBISONIC[] = "ambisonic";

enum clap_ambisonic_ordering
{
    CLAP_AMBISONIC_ORDERING_FUMA = 0,
    CLAP_AMBISONIC_ORDERING_ACN = 1,
};

enum clap_ambisonic_normalization
{
    CLAP_AMBISONIC_NORMALIZATION_MAXN = 0,
    CLAP_AMBISONIC_NORMALIZATION_SN3D = 1,
    CLAP_AMBISONIC_NORMALIZATION_N3D = 2,
    CLAP_AMBISONIC_NORMALIZATION_SN2D = 3,
    CLAP_AMBISONIC_NORMALIZATION_N2D = 4,
};

typedef struct clap_ambisonic_config
{
    uint32_t ordering;
    uint32_t normalization;
} clap_ambisonic_config_t;

typedef struct clap_plugin_ambisonic
{
    // [main-thread]
    bool(CLAP_ABI* is_config_supported)(const clap_plugin_t* plugin, const clap_ambisonic_config_t* config);
    // [main-thread]
    bool(CLAP_ABI* get_config)(const clap_plugin_t* plugin, bool is_input, uint32_t port_index,
                               clap_ambisonic_config_t* config);
} clap_plugin_ambisonic_t;

typedef struct clap_host_ambisonic
{
    // [main-thread]
    void(CLAP_ABI* changed)(const clap_host_t* host);
} clap_host_ambisonic_t;
#endif

//==============================================================================
// clap.remote-controls: pages of up to eight parameters for hardware controllers.
#if __has_include(<clap/ext/remote-controls.h>)
#include <clap/ext/remote-controls.h>
#else
static CLAP_CONSTEXPR const char CLAP_EXT_REMOTE_CONTROLS[] = "clap.remote-controls/2";
static CLAP_CONSTEXPR const char CLAP_EXT_REMOTE_CONTROLS_COMPAT[] = "clap.remote-controls.draft/2";

enum
{
    CLAP_REMOTE_CONTROLS_COUNT = 8
};

typedef struct clap_remote_controls_page
{
    char section_name[CLAP_NAME_SIZE];
    clap_id page_id;
    char page_name[CLAP_NAME_SIZE];
    clap_id param_ids[CLAP_REMOTE_CONTROLS_COUNT];
    // True when the page belongs to the current preset rather than to the device.
    bool is_for_preset;
} clap_remote_controls_page_t;

typedef struct clap_plugin_remote_controls
{
    // [main-thread]
    uint32_t(CLAP_ABI* count)(const clap_plugin_t* plugin);
    // [main-thread]
    bool(CLAP_ABI* get)(const clap_plugin_t* plugin, uint32_t page_index, clap_remote_controls_page_t* page);
} clap_plugin_remote_controls_t;

typedef struct clap_host_remote_controls
{
    // [main-thread]
    void(CLAP_ABI* changed)(const clap_host_t* host);
    // [main-thread]
    void(CLAP_ABI* suggest_page)(const clap_host_t* host, clap_id page_id);
} clap_host_remote_controls_t;
#endif

//==============================================================================
// clap.configurable-audio-ports: the host asks for a layout of its choosing.
#if __has_include(<clap/ext/configurable-audio-ports.h>)
#include <clap/ext/configurable-audio-ports.h>
#else
static CLAP_CONSTEXPR const char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS[] = "clap.configurable-audio-ports/1";
static CLAP_CONSTEXPR const char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT[] = "clap.configurable-audio-ports.draft1";

typedef struct clap_audio_port_configuration_request
{
    // The port, by direction and index.
    bool is_input;
    uint32_t port_index;
    uint32_t channel_count;
    // As in clap_audio_port_info.port_type.
    const char* port_type;
    // By port type: surround, const uint8_t* channel_map; ambisonic, const
    // clap_ambisonic_config_t*; otherwise unused.
    const void* port_details;
} clap_audio_port_configuration_request_t;

typedef struct clap_plugin_configurable_audio_ports
{
    // [main-thread && !active]
    bool(CLAP_ABI* can_apply_configuration)(const clap_plugin_t* plugin,
                                            const struct clap_audio_port_configuration_request* requests,
                                            uint32_t request_count);
    // Applies all of them or none. [main-thread && !active]
    bool(CLAP_ABI* apply_configuration)(const clap_plugin_t* plugin,
                                        const struct clap_audio_port_configuration_request* requests,
                                        uint32_t request_count);
} clap_plugin_configurable_audio_ports_t;
#endif

//==============================================================================
// clap.preset-discovery-factory/2: the presets a host's browser shows without loading the
// plug-in, told by providers that declare file types, locations and sound packs and read each
// preset file's metadata. Hosts still ask for it by the draft id as well.
#if __has_include(<clap/factory/preset-discovery.h>)
#include <clap/factory/preset-discovery.h>
#else
// Seconds since the UNIX epoch; 0 when unknown.
typedef uint64_t clap_timestamp;
static const CLAP_CONSTEXPR clap_timestamp CLAP_TIMESTAMP_UNKNOWN = 0;

typedef struct clap_universal_plugin_id
{
    // The plug-in's format ("clap", "vst3", ...) and its id in that format.
    const char* abi;
    const char* id;
} clap_universal_plugin_id_t;

static const CLAP_CONSTEXPR char CLAP_PRESET_DISCOVERY_FACTORY_ID[] = "clap.preset-discovery-factory/2";
static const CLAP_CONSTEXPR char CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT[] = "clap.preset-discovery-factory/draft-2";

enum clap_preset_discovery_location_kind
{
    // A path on the file system, of a folder or of one file.
    CLAP_PRESET_DISCOVERY_LOCATION_FILE = 0,
    // Inside the plug-in's binary; the location is then null.
    CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN = 1,
};

enum clap_preset_discovery_flags
{
    CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT = 1 << 0,
    CLAP_PRESET_DISCOVERY_IS_USER_CONTENT = 1 << 1,
    CLAP_PRESET_DISCOVERY_IS_DEMO_CONTENT = 1 << 2,
    CLAP_PRESET_DISCOVERY_IS_FAVORITE = 1 << 3,
};

// The host's receiver of one preset file's metadata. Not thread-safe.
typedef struct clap_preset_discovery_metadata_receiver
{
    void* receiver_data;
    void(CLAP_ABI* on_error)(const struct clap_preset_discovery_metadata_receiver* receiver, int32_t os_error,
                             const char* error_message);
    // Called for every preset of the file before its other metadata; name and load_key are
    // needed only for a file that holds several presets. False: stop calling the receiver.
    bool(CLAP_ABI* begin_preset)(const struct clap_preset_discovery_metadata_receiver* receiver, const char* name,
                                 const char* load_key);
    void(CLAP_ABI* add_plugin_id)(const struct clap_preset_discovery_metadata_receiver* receiver,
                                  const clap_universal_plugin_id_t* plugin_id);
    void(CLAP_ABI* set_soundpack_id)(const struct clap_preset_discovery_metadata_receiver* receiver,
                                     const char* soundpack_id);
    // Inherited from the location when not set.
    void(CLAP_ABI* set_flags)(const struct clap_preset_discovery_metadata_receiver* receiver, uint32_t flags);
    void(CLAP_ABI* add_creator)(const struct clap_preset_discovery_metadata_receiver* receiver, const char* creator);
    void(CLAP_ABI* set_description)(const struct clap_preset_discovery_metadata_receiver* receiver,
                                    const char* description);
    void(CLAP_ABI* set_timestamps)(const struct clap_preset_discovery_metadata_receiver* receiver,
                                   clap_timestamp creation_time, clap_timestamp modification_time);
    void(CLAP_ABI* add_feature)(const struct clap_preset_discovery_metadata_receiver* receiver, const char* feature);
    void(CLAP_ABI* add_extra_info)(const struct clap_preset_discovery_metadata_receiver* receiver, const char* key,
                                   const char* value);
} clap_preset_discovery_metadata_receiver_t;

typedef struct clap_preset_discovery_filetype
{
    const char* name;
    const char* description; // optional
    // Without the dot; empty or null matches every file.
    const char* file_extension;
} clap_preset_discovery_filetype_t;

typedef struct clap_preset_discovery_location
{
    uint32_t flags; // clap_preset_discovery_flags
    const char* name;
    uint32_t kind; // clap_preset_discovery_location_kind
    const char* location;
} clap_preset_discovery_location_t;

typedef struct clap_preset_discovery_soundpack
{
    uint32_t flags;
    const char* id;
    const char* name;
    const char* description;  // optional
    const char* homepage_url; // optional
    const char* vendor;       // optional
    const char* image_path;   // optional
    clap_timestamp release_timestamp;
} clap_preset_discovery_soundpack_t;

typedef struct clap_preset_discovery_provider_descriptor
{
    clap_version_t clap_version;
    const char* id;
    const char* name;
    const char* vendor; // optional
} clap_preset_discovery_provider_descriptor_t;

// Not thread-safe.
typedef struct clap_preset_discovery_provider
{
    const clap_preset_discovery_provider_descriptor_t* desc;
    void* provider_data;
    // Declares every location, file type and sound pack; false when it fails.
    bool(CLAP_ABI* init)(const struct clap_preset_discovery_provider* provider);
    void(CLAP_ABI* destroy)(const struct clap_preset_discovery_provider* provider);
    // Reads one preset file's metadata into the receiver; true on success.
    bool(CLAP_ABI* get_metadata)(const struct clap_preset_discovery_provider* provider, uint32_t location_kind,
                                 const char* location,
                                 const clap_preset_discovery_metadata_receiver_t* metadata_receiver);
    const void*(CLAP_ABI* get_extension)(const struct clap_preset_discovery_provider* provider,
                                         const char* extension_id);
} clap_preset_discovery_provider_t;

// The host's side. Not thread-safe; never called back from inside its own calls.
typedef struct clap_preset_discovery_indexer
{
    clap_version_t clap_version;
    const char* name;
    const char* vendor;  // optional
    const char* url;     // optional
    const char* version; // optional
    void* indexer_data;
    bool(CLAP_ABI* declare_filetype)(const struct clap_preset_discovery_indexer* indexer,
                                     const clap_preset_discovery_filetype_t* filetype);
    bool(CLAP_ABI* declare_location)(const struct clap_preset_discovery_indexer* indexer,
                                     const clap_preset_discovery_location_t* location);
    bool(CLAP_ABI* declare_soundpack)(const struct clap_preset_discovery_indexer* indexer,
                                      const clap_preset_discovery_soundpack_t* soundpack);
    const void*(CLAP_ABI* get_extension)(const struct clap_preset_discovery_indexer* indexer,
                                         const char* extension_id);
} clap_preset_discovery_indexer_t;

// Every call is thread-safe.
typedef struct clap_preset_discovery_factory
{
    uint32_t(CLAP_ABI* count)(const struct clap_preset_discovery_factory* factory);
    const clap_preset_discovery_provider_descriptor_t*(CLAP_ABI* get_descriptor)(
        const struct clap_preset_discovery_factory* factory, uint32_t index);
    // Null for an unknown id; the provider calls the indexer only from its init on.
    const clap_preset_discovery_provider_t*(CLAP_ABI* create)(const struct clap_preset_discovery_factory* factory,
                                                              const clap_preset_discovery_indexer_t* indexer,
                                                              const char* provider_id);
} clap_preset_discovery_factory_t;
#endif

//==============================================================================
// clap.preset-load/2: the host loads a preset that a provider told it of.
#if __has_include(<clap/ext/preset-load.h>)
#include <clap/ext/preset-load.h>
#else
static CLAP_CONSTEXPR const char CLAP_EXT_PRESET_LOAD[] = "clap.preset-load/2";
static CLAP_CONSTEXPR const char CLAP_EXT_PRESET_LOAD_COMPAT[] = "clap.preset-load.draft/2";

typedef struct clap_plugin_preset_load
{
    // Loads the preset at the location (and key, in a file of several); true on success.
    // [main-thread]
    bool(CLAP_ABI* from_location)(const clap_plugin_t* plugin, uint32_t location_kind, const char* location,
                                  const char* load_key);
} clap_plugin_preset_load_t;

typedef struct clap_host_preset_load
{
    // A from_location that failed, with the system's error (0 when none applies). [main-thread]
    void(CLAP_ABI* on_error)(const clap_host_t* host, uint32_t location_kind, const char* location,
                             const char* load_key, int32_t os_error, const char* msg);
    // The preset now loaded; load_key is null for a file of one preset. [main-thread]
    void(CLAP_ABI* loaded)(const clap_host_t* host, uint32_t location_kind, const char* location,
                           const char* load_key);
} clap_host_preset_load_t;
#endif

//==============================================================================
// clap.audio-ports-activation: the host tells the plug-in which ports it does not use (buffers
// of an inactive input are still given, filled with zeros).
#if __has_include(<clap/ext/audio-ports-activation.h>)
#include <clap/ext/audio-ports-activation.h>
#else
static CLAP_CONSTEXPR const char CLAP_EXT_AUDIO_PORTS_ACTIVATION[] = "clap.audio-ports-activation/2";
static CLAP_CONSTEXPR const char CLAP_EXT_AUDIO_PORTS_ACTIVATION_COMPAT[] = "clap.audio-ports-activation/draft-2";

typedef struct clap_plugin_audio_ports_activation
{
    // Whether ports may be (de)activated while the plug-in is processing. [main-thread]
    bool(CLAP_ABI* can_activate_while_processing)(const clap_plugin_t* plugin);

    // sample_size: 32, 64, or 0 when unspecified. False when it failed or the arguments are
    // invalid. [active ? audio-thread : main-thread]
    bool(CLAP_ABI* set_active)(const clap_plugin_t* plugin, bool is_input, uint32_t port_index, bool is_active,
                               uint32_t sample_size);
} clap_plugin_audio_ports_activation_t;
#endif

    //==============================================================================
    // Fernhollow's own: the editor's one-line preset text, for hosts that script the plug-in (the
    // renderer's --preset).
    static CLAP_CONSTEXPR const char FERNHOLLOW_EXT_PRESET_TEXT[] = "com.quillmoss.Fernhollow.preset-text/1";

    typedef struct fernhollow_plugin_preset_text
    {
        // Sets the current program and the four parameters from the text, as the editor's "Paste
        // preset" does; false, with nothing changed, when the text is malformed. [main-thread]
        bool(CLAP_ABI* apply)(const clap_plugin_t* plugin, const char* text);
    } fernhollow_plugin_preset_text_t;

#ifdef __cplusplus
}
#endif
