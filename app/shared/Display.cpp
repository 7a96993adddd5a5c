/*
 * Looks up three variables in turn and stops at the first set and non-empty one; a variable set to
 * nothing counts as unset.
 */
#include "app/shared/Display.h"

std::string noDisplayLine(char* (*getenv)(const char*))
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = getenv(name);
        if (value != nullptr && *value != '\0')
            return {};
    }
    return "Project1: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
           "start it from a desktop session, or use project1-cli.\n";
}
