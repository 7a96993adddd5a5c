/*
 * Supplies the version and help texts and answers the command-line options that ask for them. The
 * version line is shared by the command line, which prints it, and the message box, which shows it
 * above a short description.
 */
#include "app/qt/About.h"

#include "app/qt/MessageDialog.h"

#include <cstdio>
#include <cstring>

namespace about {

// Has no line end, so it also fits the message box; answerCommandLine adds one for printing.
std::string versionLine()
{
    return std::string("Project1 ") + PROJECT1_VERSION;
}

std::string helpText()
{
    return "Usage: Project1 [--help | --version]\n"
           "Shows the window that stores a short text (\"user data\") in the module on a\n"
           "serial port, or reads it back. Type the port into \"COM port:\" (a number, a\n"
           "device path such as /dev/ttyUSB0, rfc2217://HOST:PORT or tcp://HOST:PORT)\n"
           "and press Open.\n"
           "\n"
           "Keys: Enter in \"COM port:\" runs Open, in \"Data:\" Set Data; Return or\n"
           "Space presses the focused button; Down opens the list of ports, whose\n"
           "chosen entry Enter puts into the box; F1 shows the version.\n"
           "\n"
           "  -h, --help     show this help\n"
           "  --version      show the version\n"
           "\n"
           "project1-cli does the same from the command line. Manual: Project1(1).\n";
}

// The first recognised argument decides and the rest are not looked at: "--version --help" prints
// only the version. Matches are exact, and other arguments are skipped, so "-style fusion --help"
// still prints the help.
std::optional<int> answerCommandLine(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        std::string text;
        if (std::strcmp(arg, "--version") == 0)
            text = versionLine() + "\n";
        else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)
            text = helpText();
        else
            continue;
        // A full disk or a closed pipe is a failure, not an answer.
        const bool written = std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
        // The flush above makes buffered output fail here, in time to affect the exit code.
        return written ? 0 : 1;
    }
    return std::nullopt;
}

void show(QWidget* parent)
{
    MessageDialog::show(parent, MessageKind::Information, QString::fromStdString(versionLine()),
                        QStringLiteral("Stores a short text in the module on a serial port, or reads it back. "
                                       "Manual: man Project1; command line: project1-cli --help."));
}

} // namespace about
