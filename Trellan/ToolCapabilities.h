// What the installed version of an encoder accepts. Older tools lack some of
// the options the command builder would pass; each tool's help text is read
// once per run and the commands leave out (or replace) what it does not list.
#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace vistrix {

struct ToolCapabilities {
    // False when no help text could be read: every option is then assumed.
    bool probed = false;
    std::optional<QString> version;
    // The options of probedOptions() that the help text does not list.
    QStringList lackingOptions;
    bool accepts(const QString& option) const { return !lackingOptions.contains(option); }
};

// Per tool, the options the app may pass that older versions lack.
const std::map<QString, QStringList>& probedOptions();

// Whether `help` lists `option` as an option of its own (so "--progressive"
// is not found in "--progressive_level").
bool helpTextListsOption(const QString& help, const QString& option);

// The version number a help or version text names ("Version: 0.11.1",
// "libheif version: 1.15.1").
std::optional<QString> versionInHelpText(const QString& help);

ToolCapabilities capabilitiesFromHelpText(const QString& tool, const QString& help);

// The installed tool's capabilities, read from its help text on first use and
// kept for the rest of the run. Thread-safe. A tool that is not installed or
// prints nothing yields unprobed capabilities (everything assumed).
ToolCapabilities toolCapabilities(const QString& tool);
// Sets the capabilities of a tool name, in place of probing (tests); forgets
// everything kept.
void setToolCapabilities(const QString& tool, const ToolCapabilities& capabilities);
void forgetToolCapabilities();

// "avifenc 0.11.1 lacks --qcolor, --progressive"; empty when nothing lacks.
QString limitationText(const QString& tool, const ToolCapabilities& capabilities);

// The line of a failed tool's output that says what went wrong: the first
// line naming an error ("ERROR: unrecognized option --qcolor", an assertion,
// "Could not …"), else the last non-empty line (usage texts come first), else
// the output trimmed.
QString firstErrorLine(const QString& output);

}  // namespace vistrix
