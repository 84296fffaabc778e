// The external tools each codec group needs, their install state and their
// versions, for the Required Tools window.
#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>

#include <map>
#include <optional>
#include <vector>

namespace vistrix {

struct ToolRequirement {
    QUuid id;
    QString title;
    QStringList executables;
    // The system package that provides the executables.
    std::optional<QString> formula;
    // Shown and copied for the user to run in a terminal; the application
    // never runs it.
    std::optional<QString> installScript;
    std::optional<QString> note;
    std::optional<QString> bundledNote;
};

struct InstalledToolInfo {
    QString name;
    std::optional<QString> url;
    std::optional<QString> version;
    bool isFound() const { return url.has_value(); }
};

// `limited`: every executable is there, but one is too old for an option the
// app would pass (see requirementLimitations).
enum class ToolInstallStatus { installed = 0, partiallyInstalled = 1, notInstalled = 2, limited = 3 };

const std::vector<ToolRequirement>& allRequirements();
const std::map<QString, QStringList>& versionArguments();

ToolInstallStatus requirementInstallStatus(const ToolRequirement& requirement);
bool isRequirementIncludedWithApp(const ToolRequirement& requirement);
QStringList missingExecutables(const ToolRequirement& requirement);
QString brewInstallCommand();
// The executables no Debian 12 package provides (cjpegli, djpegli,
// butteraugli_main).
const QStringList& unpackagedExecutables();
// missingExecutables joined with ", ", each unpackaged one followed by
// " (not packaged for Debian 12)".
QString missingExecutablesText(const ToolRequirement& requirement);
// Per installed executable that lacks options: "avifenc 0.11.1 lacks --qcolor".
QStringList requirementLimitations(const ToolRequirement& requirement);
// The row text: "Installed", "Included with app", "Installed (limited): …",
// "Missing …" or "Not installed" (the last two naming what no Debian 12
// package provides).
QString requirementStatusText(const ToolRequirement& requirement);

// Looks every executable up afresh and probes the versions concurrently (each
// probe limited to `timeoutSeconds`); one entry per executable, in order.
// Blocks the calling thread for at most about the time limit.
std::vector<InstalledToolInfo> detectInstalledTools(const ToolRequirement& requirement, double timeoutSeconds = 5.0);

std::optional<QString> parseVersion(const QString& output);

}  // namespace vistrix
