#pragma once

#include <clap/events.h>

// A parameter value event for one parameter as a whole: no note, port, channel or key.
inline clap_event_param_value_t clapparamvalue(uint32_t time, clap_id param, double value)
{
    clap_event_param_value_t event{};
    event.header = { sizeof event, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0 };
    event.param_id = param;
    event.note_id = -1;
    event.port_index = -1;
    event.channel = -1;
    event.key = -1;
    event.value = value;
    return event;
}
