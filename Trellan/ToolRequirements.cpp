/*
 * Describes the command-line tools each codec group depends on and works out whether a group is
 * complete, limited, partial or absent. allRequirements is the fixed table; the status functions
 * keep no result of their own and ask findExecutable again on each call. requirementStatusText
 * turns the state into the row text, with help from the functions for missing tools and lacking
 * options. detectInstalledTools is separate from this and starts the tools to ask for their
 * versions.
 */
#include "ToolRequirements.h"

#include "EncodedFileInspection.h"
#include "ProcessInfrastructure.h"
#include "ToolCapabilities.h"

#include <QRegularExpression>

#include <algorithm>
#include <future>

namespace vistrix {

// Where the encoder's source lives; set at build time (TROVEX_SOURCE_REPOSITORY).
static const char* const kTrovexRepository = TROVEX_SOURCE_REPOSITORY;
static const char* const kJpegliRepository = "https://github.com/google/jpegli";
// Starts with a space because it is appended straight to a name or a sentence.
static const char* const kNotPackaged = " (not packaged for Debian 12)";

// Built once on first use, so the random ids stay the same for the whole run but differ in the
// next one, which makes them useless as a stored key.
const std::vector<ToolRequirement>& allRequirements() {
    static const std::vector<ToolRequirement> list = [] {
        // A group without a formula is left out of the apt command; trovex and JPEGli carry an
        // install script instead.
        auto make = [](QString title, QStringList executables, std::optional<QString> formula) {
            ToolRequirement r;
            r.id = QUuid::createUuid();
            r.title = std::move(title);
            r.executables = std::move(executables);
            r.formula = std::move(formula);
            return r;
        };
        std::vector<ToolRequirement> v;
        ToolRequirement jxl = make("JPEG XL, SSIMULACRA2 & Butteraugli metrics",
                                   {"cjxl", "djxl", "jxlinfo", "ssimulacra2", "butteraugli_main"},
                                   QStringLiteral("libjxl-tools"));
        jxl.note = QStringLiteral(
            "libjxl-tools provides cjxl, djxl and jxlinfo; ssimulacra2 is included with the app. butteraugli_main is "
            "not packaged for Debian 12: without it the panels show no Butteraugli scores.");
        v.push_back(jxl);
        ToolRequirement trovex = make("JPEG XL (trovex)", {"trovexenc"}, std::nullopt);
        trovex.installScript = QStringLiteral(
            "sudo apt install build-essential cmake pkg-config libpng-dev liblcms2-dev libgtest-dev\n"
            "export CMAKE_BUILD_TYPE=Release\n"
            "cd \"Tools/trovexenc\"   # in the Vistrix repository\n"
            "cmake -S ../.. -B ../../build -DCMAKE_BUILD_TYPE=Release && cmake --build ../../build --target trovexenc\n"
            "mkdir -p ~/bin\n"
            "cp ../../build/Tools/trovexenc/trovexenc ~/bin/");
        trovex.note = QStringLiteral("trovexenc wraps the trovex encoder (") + kTrovexRepository +
                      "). Decoding uses djxl from JPEG XL.";
        trovex.bundledNote =
            QStringLiteral("Included with the app. Needs JPEG XL (package libjxl-tools) to decode and score.");
        v.push_back(trovex);
        ToolRequirement jpegli = make("JPEGli", {"cjpegli", "djpegli"}, std::nullopt);
        jpegli.installScript = QStringLiteral(
                                   "sudo apt install git cmake ninja-build pkg-config clang-format libgtest-dev doxygen graphviz\n"
                                   "git clone ") +
                               kJpegliRepository +
                               QStringLiteral(
                                   ".git\n"
                                   "cd jpegli\n"
                                   "./deps.sh\n"
                                   "SKIP_TEST=1 ./ci.sh release\n"
                                   "mkdir -p ~/bin\n"
                                   "cp build/tools/cjpegli build/tools/djpegli ~/bin/");
        jpegli.note = QStringLiteral("cjpegli and djpegli are not packaged for Debian 12: build them with the "
                                     "commands above. Built from ") +
                      kJpegliRepository +
                      ". The app already searches ~/bin, so no PATH changes are needed.";
        v.push_back(jpegli);
        v.push_back(make("AVIF", {"avifenc", "avifdec"}, QStringLiteral("libavif-bin")));
        v.push_back(make("WebP", {"cwebp", "dwebp"}, QStringLiteral("webp")));
        v.push_back(make("HEIF / AVIF (libheif)", {"heif-enc", "heif-dec"}, QStringLiteral("libheif-examples")));
        v.push_back(make("JPEG (libjpeg-turbo)", {"cjpeg"}, QStringLiteral("libjpeg-turbo-progs")));
        v.push_back(make("ExifTool (metadata)", {"exiftool"}, QStringLiteral("libimage-exiftool-perl")));
        return v;
    }();
    return list;
}

// Each tool spells its version option its own way. An executable without an entry, such as
// jxlinfo, ssimulacra2 or cjpegli, is still looked up by detectInstalledTools but not started, and
// so has no version.
const std::map<QString, QStringList>& versionArguments() {
    static const std::map<QString, QStringList> table = {
        {"cjxl", {"--version"}},     {"djxl", {"--version"}},     {"trovexenc", {"--version"}},
        {"avifenc", {"--version"}},  {"avifdec", {"--version"}},  {"cwebp", {"-version"}},
        {"dwebp", {"-version"}},     {"heif-enc", {"--version"}}, {"heif-dec", {"--version"}},
        {"cjpeg", {"-version"}},     {"exiftool", {"-ver"}},
    };
    return table;
}

// Counts what is found: avifenc without avifdec is 1 of 2, thus partiallyInstalled. Limitations
// are asked for only when nothing is missing, so a group both partial and outdated shows as
// partial. That question may start avifenc or heif-enc on first use and hold up the caller, with a
// limit of 5 seconds per tool.
ToolInstallStatus requirementInstallStatus(const ToolRequirement& r) {
    int found = 0;
    for (const QString& e : r.executables) {
        if (findExecutable(e)) ++found;
    }
    if (found == r.executables.size()) {
        return requirementLimitations(r).isEmpty() ? ToolInstallStatus::installed : ToolInstallStatus::limited;
    }
    if (found == 0) return ToolInstallStatus::notInstalled;
    return ToolInstallStatus::partiallyInstalled;
}

bool isRequirementIncludedWithApp(const ToolRequirement& r) {
    for (const QString& e : r.executables) {
        const auto url = findExecutable(e);
        if (!url || !isIncludedTool(*url)) return false;
    }
    return true;
}

const QStringList& unpackagedExecutables() {
    static const QStringList names = {"cjpegli", "djpegli", "butteraugli_main"};
    return names;
}

// With only butteraugli_main absent from the JPEG XL group, the text is "butteraugli_main (not
// packaged for Debian 12)"; a missing djxl appears as the bare name.
QString missingExecutablesText(const ToolRequirement& r) {
    QStringList parts;
    for (const QString& e : missingExecutables(r))
        parts << (unpackagedExecutables().contains(e) ? e + kNotPackaged : e);
    return parts.join(QStringLiteral(", "));
}

QStringList missingExecutables(const ToolRequirement& r) {
    QStringList missing;
    for (const QString& e : r.executables) {
        if (!findExecutable(e)) missing << e;
    }
    return missing;
}

// Builds an apt command despite its name. It lists the package of each group that has one,
// installed or not, in table order: libjxl-tools, libavif-bin, webp, libheif-examples,
// libjpeg-turbo-progs, libimage-exiftool-perl.
QString brewInstallCommand() {
    QStringList formulas;
    for (const ToolRequirement& r : allRequirements()) {
        if (r.formula) formulas << *r.formula;
    }
    return "sudo apt install " + formulas.join(' ');
}

QStringList requirementLimitations(const ToolRequirement& r) {
    QStringList limits;
    for (const QString& e : r.executables) {
        // With the present table only avifenc and heif-enc get past this line, and only when
        // found, so no other tool is started for its help text.
        if (!probedOptions().count(e) || !findExecutable(e)) continue;
        const QString text = limitationText(e, toolCapabilities(e));
        if (!text.isEmpty()) limits << text;
    }
    return limits;
}

QString requirementStatusText(const ToolRequirement& r) {
    switch (requirementInstallStatus(r)) {
    case ToolInstallStatus::limited:
        return "Installed (limited): " + requirementLimitations(r).join(QStringLiteral("; "));
    case ToolInstallStatus::installed:
        return isRequirementIncludedWithApp(r) ? QStringLiteral("Included with app") : QStringLiteral("Installed");
    case ToolInstallStatus::partiallyInstalled: return "Missing " + missingExecutablesText(r);
    case ToolInstallStatus::notInstalled: {
        // The suffix appears only when no executable of the group has a package, as with JPEGli.
        // One packaged executable is enough for the plain text, since apt can then supply part of
        // the group.
        const bool unpackaged = std::all_of(r.executables.begin(), r.executables.end(),
                                            [](const QString& e) { return unpackagedExecutables().contains(e); });
        return unpackaged && !r.executables.isEmpty() ? QStringLiteral("Not installed") + kNotPackaged
                                                      : QStringLiteral("Not installed");
    }
    }
    return {};
}

// The futures are collected in the order of the executables, so the results keep that order
// whichever tool answers first. As the probes run side by side, two tools that both use up 5
// seconds cost about 5, not 10.
std::vector<InstalledToolInfo> detectInstalledTools(const ToolRequirement& r, double timeoutSeconds) {
    std::vector<std::future<InstalledToolInfo>> probes;
    for (const QString& name : r.executables) {
        const std::optional<QString> url = findExecutable(name);
        const auto args = versionArguments().find(name);
        if (!url || args == versionArguments().end()) {
            std::promise<InstalledToolInfo> ready;
            ready.set_value(InstalledToolInfo{name, url, std::nullopt});
            probes.push_back(ready.get_future());
            continue;
        }
        probes.push_back(std::async(std::launch::async, [name, url, arguments = args->second, timeoutSeconds] {
            return InstalledToolInfo{name, url, parseVersion(outputOf(*url, arguments, timeoutSeconds))};
        }));
    }
    std::vector<InstalledToolInfo> infos;
    for (auto& probe : probes) infos.push_back(probe.get());
    return infos;
}

// Only the first line that is not blank is considered. "cjxl v0.11.1" gives 0.11.1; if that line
// has no dotted number the answer is empty, so a number further down, such as a library version,
// is not taken for the tool's own.
std::optional<QString> parseVersion(const QString& output) {
    for (const QString& line : splitLines(output)) {
        if (line.trimmed().isEmpty()) continue;
        static const QRegularExpression version(QStringLiteral("\\d+\\.\\d+(?:\\.\\d+)*"));
        const QRegularExpressionMatch match = version.match(line);
        if (!match.hasMatch()) return std::nullopt;
        return match.captured(0);
    }
    return std::nullopt;
}

}  // namespace vistrix
