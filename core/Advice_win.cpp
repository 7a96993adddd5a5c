/*
 * Supplies the Windows wording of the port advice as finished sentences, without asking the system
 * anything. `it` goes into the text exactly as passed, so the caller has to give a name fit for
 * display, such as COM3 for \\.\COM3. characterCount and bytesPerLetterNote serve the messages
 * that report positions and sizes.
 */
#include "core/Advice.h"

namespace advice {

namespace {

const char* const kWhereToLook = "The Device Manager lists the COM numbers under Ports (COM & LPT).";

} // namespace

std::string notAPortName(std::string_view typed)
{
    // What was typed, as it was: never with "COM" put before it.
    // Appended piece by piece: "\"" + std::string(...) trips GCC 12's -Wrestrict.
    std::string it;
    if (typed.empty()) {
        // The text stops at "which" so that the ending below completes it: "COM port: is empty,
        // which is not a COM port number."
        it = "COM port: is empty, which";
    } else {
        it += '"';
        it += typed;
        it += '"';
    }
    it += " is not a COM port number. Type the number, 3, COM3 or \\\\.\\COM3 for COM3. ";
    it += kWhereToLook;
    return it;
}

std::string doesNotExist(const std::string& it)
{
    return it + " does not exist. Check the COM number, and that the adapter is plugged in. " + kWhereToLook;
}

std::string notASerialPort(const std::string& it)
{
    return it + " is not a serial port. Choose a COM port. " + std::string(kWhereToLook);
}

std::string permissionDenied(const std::string& it, std::string_view /*device*/)
{
    return "Windows refused access to " + it + ". Another program may have it open, or it needs a driver "
           "that is not installed: check the Device Manager.";
}

// One byte counts as one character, so positions are plain byte offsets.
std::size_t characterCount(std::string_view bytes) { return bytes.size(); }

const char* bytesPerLetterNote() { return ""; }

const char* cliPortHelp()
{
    return "PORT is what the window's \"COM port:\" takes: the COM number, 3, COM3\n"
           "or \\\\.\\COM3 for COM3 (the Device Manager lists the COM numbers under\n"
           "Ports (COM & LPT); \"project1-cli ports\" prints them), or a port on a\n"
           "serial device server: rfc2217://HOST:PORT or tcp://HOST:PORT.\n";
}

} // namespace advice
