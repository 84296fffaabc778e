/*
 * Finds out which encoder options an installed tool understands by running it for its help text
 * and searching that text. toolCapabilities is the entry point: it looks in a mutex-guarded cache,
 * starts the tool on a miss and hands the text to capabilitiesFromHelpText. Doubtful output, such
 * as an empty text, gives an unprobed result in which no option counts as lacking. Entries stay
 * until forgetToolCapabilities clears them.
 */
#include "ToolCapabilities.h"

#include "ProcessInfrastructure.h"

#include <QMutex>
#include <QRegularExpression>

namespace vistrix {

const std::map<QString, QStringList>& probedOptions() {
    static const std::map<QString, QStringList> table = {
        {"avifenc", {"--qcolor", "--progressive"}},
        {"heif-enc", {"--hevc"}},
    };
    return table;
}

// An option every version lists: a text without it is no help text (a crash
// message, a stand-in's noise), and tells nothing about the other options.
static QString baselineOption(const QString& tool) {
    if (tool == QLatin1String("avifenc")) return QStringLiteral("--speed");
    if (tool == QLatin1String("heif-enc")) return QStringLiteral("--quality");
    return {};
}

static QStringList helpArguments(const QString& tool) {
    if (tool == QLatin1String("cjpeg") || tool == QLatin1String("cwebp")) return {"-h"};
    return {"--help"};
}

// The option must stand between separators, and line ends count as such. In "-q,--qcolor=Q" the
// comma before and the equals sign after make --qcolor match.
bool helpTextListsOption(const QString& help, const QString& option) {
    const QRegularExpression pattern("(^|[\\s,\\[|])" + QRegularExpression::escape(option) + "(?=$|[\\s,=\\]|<])",
                                     QRegularExpression::MultilineOption);
    return pattern.match(help).hasMatch();
}

std::optional<QString> versionInHelpText(const QString& help) {
    static const QRegularExpression pattern(QStringLiteral("version[:\\s]+v?(\\d+\\.\\d+(?:\\.\\d+)*)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(help);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

ToolCapabilities capabilitiesFromHelpText(const QString& tool, const QString& help) {
    ToolCapabilities c;
    if (help.trimmed().isEmpty()) return c;
    const QString baseline = baselineOption(tool);
    // Without the baseline option the result stays unprobed. An avifenc text that lists --speed
    // and --qcolor but not --progressive passes here and ends with --progressive as the one
    // lacking option.
    if (!baseline.isEmpty() && !helpTextListsOption(help, baseline)) return c;
    c.probed = true;
    c.version = versionInHelpText(help);
    const auto options = probedOptions().find(tool);
    if (options == probedOptions().end()) return c;
    for (const QString& option : options->second) {
        if (!helpTextListsOption(help, option)) c.lackingOptions << option;
    }
    return c;
}

namespace {
QMutex& cacheLock() {
    static QMutex lock;
    return lock;
}
std::map<QString, ToolCapabilities>& cache() {
    static std::map<QString, ToolCapabilities> map;
    return map;
}
}  // namespace

// Kept by tool name, then by the executable found for it, so that another
// tool folder chosen during the run is probed afresh.
ToolCapabilities toolCapabilities(const QString& tool) {
    if (!probedOptions().count(tool)) return {};
    const std::optional<QString> url = findExecutable(tool);
    {
        QMutexLocker lock(&cacheLock());
        // An entry under the bare name comes from setToolCapabilities and wins even when the tool
        // is not installed.
        if (const auto it = cache().find(tool); it != cache().end()) return it->second;
        if (!url) return {};
        if (const auto it = cache().find(*url); it != cache().end()) return it->second;
    }
    const ToolCapabilities c = capabilitiesFromHelpText(tool, outputOf(*url, helpArguments(tool), 5.0));
    // The lock is not held while the tool runs, so two threads may probe the same tool at once.
    // emplace keeps the entry stored first, and both callers return that one.
    QMutexLocker lock(&cacheLock());
    return cache().emplace(*url, c).first->second;
}

void setToolCapabilities(const QString& tool, const ToolCapabilities& capabilities) {
    QMutexLocker lock(&cacheLock());
    cache()[tool] = capabilities;
}

void forgetToolCapabilities() {
    QMutexLocker lock(&cacheLock());
    cache().clear();
}

QString limitationText(const QString& tool, const ToolCapabilities& c) {
    if (c.lackingOptions.isEmpty()) return {};
    QString name = tool;
    if (c.version) name += ' ' + *c.version;
    return name + " lacks " + c.lackingOptions.join(QStringLiteral(", "));
}

QString firstErrorLine(const QString& output) {
    // Only the word error is bounded, so "errors" does not count, while the other phrases also
    // match inside longer words. Output without any text gives an empty string.
    static const QRegularExpression error(
        QStringLiteral("\\berror\\b|unrecogni[sz]ed|unknown option|invalid|assertion|could not|cannot|can't|"
                       "failed|unsupported|not supported|no such file"),
        QRegularExpression::CaseInsensitiveOption);
    QString lastLine;
    for (const QString& raw : output.split('\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        if (error.match(line).hasMatch()) return line;
        lastLine = line;
    }
    return lastLine;
}

}  // namespace vistrix
