#include "core/Advice.h"

namespace advice {

namespace {

const char* const kWhereToLook = "The Device Manager lists the COM numbers under Ports (COM & LPT).";

} // namespace

std::string notAPortName()
{
    return std::string("The port given is not a COM number. Type the number, 3 or COM3 for COM3. ") + kWhereToLook;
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

std::size_t characterCount(std::string_view bytes) { return bytes.size(); }

const char* bytesPerLetterNote() { return ""; }

const char* cliHelp()
{
    return "Usage: project1-cli [--json] ports\n"
           "       project1-cli [--json] get PORT\n"
           "       project1-cli [--json] set PORT DATA\n"
           "\n"
           "Reads or stores the user data of the module on a serial port, exactly as\n"
           "the window's Open followed by Get Data or Set Data does.\n"
           "\n"
           "  ports          list the serial ports present (nothing is opened):\n"
           "                 what to type as PORT and a description\n"
           "  get PORT       print the module's data on standard output\n"
           "  set PORT DATA  store DATA in the module; DATA - reads one line from\n"
           "                 standard input\n"
           "\n"
           "PORT is what the window's \"COM port:\" takes: the COM number, 3 or COM3\n"
           "for COM3. The Device Manager lists the COM numbers under Ports (COM & LPT).\n"
           "Messages and the reason for a failure go to standard error.\n"
           "\n"
           "  --json         print one JSON object on standard output instead\n"
           "  --help         show this help\n"
           "  --version      show the version\n"
           "  --             end of options (for DATA that begins with --)\n"
           "\n"
           "Exit codes: 0 done, 1 module empty, 2 bad usage (or DATA refused before\n"
           "sending), 3 cannot open the port, 4 write failed, 5 no reply (Read Data\n"
           "Fail #1), 6 short reply (Read Data Fail #2).\n";
}

} // namespace advice
